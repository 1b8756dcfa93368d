// The cache views and the RFC 3339 local times they carry.
#include "http/cache_json.h"

#include <gtest/gtest.h>

#include "http/rfc3339.h"
#include "support/process_state.h"

namespace agent::http {
namespace {

// Runs f with the process's zone set to tz, then puts the old zone back.
template <typename F>
void inZone(const char* tz, F f) {
  // The guard is a local that lives until f returns, because the local time is read from the
  // process's zone while f formats.
  const testsupport::ScopedTimeZone zone(tz);
  f();
}

TEST(Rfc3339, ZoneAndFraction) {
  using namespace std::chrono;
  const system_clock::time_point whole{seconds(1'700'000'000)};
  inZone("UTC0", [&] {
    // A whole second prints no fraction; otherwise trailing zeros are dropped and inner ones kept,
    // so 1200 microseconds, 0.001200 s, prints as ".0012".
    EXPECT_EQ(Rfc3339Local(whole), "2023-11-14T22:13:20Z");
    EXPECT_EQ(Rfc3339Local(whole + milliseconds(500)), "2023-11-14T22:13:20.5Z");
    EXPECT_EQ(Rfc3339Local(whole + nanoseconds(123456789)), "2023-11-14T22:13:20.123456789Z");
    EXPECT_EQ(Rfc3339Local(whole + microseconds(1200)), "2023-11-14T22:13:20.0012Z");
  });
  // POSIX zone strings count hours west of Greenwich, so "CST-8" lies eight hours ahead: 22:13:20
  // becomes 06:13:20 the next day, with offset "+08:00".
  inZone("CST-8", [&] {
    EXPECT_EQ(Rfc3339Local(whole + milliseconds(10)), "2023-11-15T06:13:20.01+08:00");
  });
  inZone("XST+3:30", [&] { EXPECT_EQ(Rfc3339Local(whole), "2023-11-14T18:43:20-03:30"); });
}

TEST(CacheJson, DiskTableByDeviceNewestFirst) {
  // The values set are all different, so two swapped fields would show; Major stays unset and is
  // expected as 0.
  sys::DiskStats d;
  d.Minor = 16;
  d.Device = "sdb";
  d.ReadRequests = 1;
  d.ReadMerged = 2;
  d.ReadSectors = 3;
  d.MsecRead = 4;
  d.WriteRequests = 5;
  d.WriteMerged = 6;
  d.WriteSectors = 7;
  d.MsecWrite = 8;
  d.IosInProgress = 9;
  d.MsecTotal = 10;
  d.MsecWeightedTotal = 11;
  d.TS = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
         std::chrono::milliseconds(250);
  std::map<std::string, funcs::DiskPair> table;
  table["sdb"] = {d, std::nullopt};
  // A device with no snapshot at all keeps its key and prints two nulls. It is inserted last but
  // comes first, as std::map orders by name.
  table["sda"] = {std::nullopt, std::nullopt};
  inZone("UTC0", [&] {
    EXPECT_EQ(DiskStatsJson(table),
              R"({"sda":[null,null],"sdb":[{"Major":0,"Minor":16,"Device":"sdb","ReadRequests":1,)"
              R"("ReadMerged":2,"ReadSectors":3,"MsecRead":4,"WriteRequests":5,"WriteMerged":6,)"
              R"("WriteSectors":7,"MsecWrite":8,"IosInProgress":9,"MsecTotal":10,)"
              R"("MsecWeightedTotal":11,"TS":"2023-11-14T22:13:20.25Z"},null]})");
  });
  EXPECT_EQ(DiskStatsJson({}), "{}");
}

TEST(CacheJson, ProcSnapshotsNewestFirst) {
  sys::ProcStat s;
  // The nine parts add up to 45 while the last value is 55, so "Total" must be the stored number
  // and not a sum made by the view.
  s.Cpus["cpu"] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 55};
  s.Cpus["cpu0"] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  s.Ctxt = 100;
  s.Processes = 200;
  s.ProcsRunning = 3;
  s.ProcsBlocked = 1;
  EXPECT_EQ(ProcStatsJson({s, std::nullopt}),
            R"([{"Cpus":{"cpu":{"User":1,"Nice":2,"System":3,"Idle":4,"Iowait":5,"Irq":6,)"
            R"("SoftIrq":7,"Steal":8,"Guest":9,"Total":55},"cpu0":{"User":1,"Nice":0,"System":0,)"
            R"("Idle":0,"Iowait":0,"Irq":0,"SoftIrq":0,"Steal":0,"Guest":0,"Total":1}},)"
            R"("Ctxt":100,"Processes":200,"ProcsRunning":3,"ProcsBlocked":1},null])");
  // Both places are printed even when empty, unlike the disk table, which shrinks to "{}".
  EXPECT_EQ(ProcStatsJson({}), "[null,null]");
}

}  // namespace
}  // namespace agent::http
