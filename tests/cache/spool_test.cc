// Spool writing: the line format, the choice of file by age, and the batches that cannot be
// written anywhere.
#include "cache/spool.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cache/spool_line.h"
#include "fake_sender.h"

namespace agent::cache {
namespace {
using namespace testing;
namespace fs = std::filesystem;

std::vector<std::string> names(const std::string& d) {
  std::vector<std::string> out;
  if (!fs::exists(d)) return out;
  for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override { UseConfig(dir / "plain", dir / "gray"); }
  TempDir dir;
  define::SimClock clock;
  FakeSender sender;
  Spool spool{TestEnv(clock, sender)};
  const std::string t0 = std::to_string(clock.NowUnix());
};

TEST_F(SpoolTest, LinesAreTheJsonFormOfEachSample) {
  define::MetricValue full = Sample(1);
  full.Tags = "a=<b>&c";
  define::MetricValue sparse;  // zero fields are left out
  sparse.Metric = "m";
  sparse.Value = 0.1;
  define::MetricValue inf = Sample(2);
  inf.Value = std::numeric_limits<double>::infinity();
  spool.startToStore(dir / "plain", {full, sparse, inf});
  EXPECT_EQ(ReadFile(dir / ("plain/" + t0)),
            "{\"Metric\":\"sys.host.cpu.usage\",\"Endpoint\":\"127.0.0.1\","
            "\"Tags\":\"a=\\u003cb\\u003e\\u0026c\",\"Value\":1.5,\"Timestamp\":1700000001,"
            "\"MetricType\":\"gauge\",\"Frequency\":60}\n"
            "{\"Metric\":\"m\",\"Value\":0.1}\n"
            "\n");
}

TEST_F(SpoolTest, FileChoiceFollowsSplitTime) {
  spool.startToStore(dir / "plain", Samples(1, 0));
  clock.Advance(std::chrono::seconds(10));
  spool.startToStore(dir / "plain", Samples(1, 1));
  clock.Advance(std::chrono::seconds(40));  // 50 s after the file was made
  spool.startToStore(dir / "plain", Samples(1, 2));
  EXPECT_EQ(names(dir / "plain"), std::vector<std::string>{t0});

  clock.Advance(std::chrono::seconds(20));  // 70 s: a new file named by now
  spool.startToStore(dir / "plain", Samples(1, 3));
  const std::string t70 = std::to_string(clock.NowUnix());
  EXPECT_EQ(names(dir / "plain"), (std::vector<std::string>{t0, t70}));
  std::string want;
  for (int i = 0; i < 3; ++i) AppendSpoolLine(want, Sample(i));
  EXPECT_EQ(ReadFile(dir / ("plain/" + t0)), want);
  EXPECT_EQ(spool.storeTimeStamp(), clock.NowUnix());
}

TEST_F(SpoolTest, RestartedWriterAppendsToAYoungFileAndSkipsOtherNames) {
  fs::create_directories(dir / "plain");
  const std::string young = std::to_string(clock.NowUnix() - 30);
  WriteFile(dir / ("plain/" + young), "");
  WriteFile(dir / "plain/notes.txt", "x");
  spool.startToStore(dir / "plain", Samples(2));
  EXPECT_EQ(names(dir / "plain"), (std::vector<std::string>{young, "notes.txt"}));
  EXPECT_EQ(spool.storeTimeStamp(), 0);  // the file was not made by this process

  // Only non-numeric entries: a new file named by now.
  fs::remove(dir / ("plain/" + young));
  spool.startToStore(dir / "plain", Samples(1));
  EXPECT_EQ(names(dir / "plain"), (std::vector<std::string>{t0, "notes.txt"}));
}

TEST_F(SpoolTest, SharedNameCreatesTheOtherDirectory) {
  spool.startToStore(dir / "plain", Samples(1));
  clock.Advance(std::chrono::seconds(5));
  spool.startToStore(dir / "gray/deeper", Samples(2));
  EXPECT_EQ(names(dir / "gray/deeper"), std::vector<std::string>{t0});
  std::string want;
  for (const auto& v : Samples(2)) AppendSpoolLine(want, v);
  EXPECT_EQ(ReadFile(dir / ("gray/deeper/" + t0)), want);
}

TEST_F(SpoolTest, BatchWithoutAFileIsDropped) {
  // The directory cannot be created: a regular file is in the way.
  WriteFile(dir / "blocked", "");
  spool.startToStore(dir / "blocked/spool", Samples(3));
  EXPECT_EQ(spool.storeTimeStamp(), 0);
  EXPECT_EQ(ReadFile(dir / "blocked"), "");

  // An earlier file is eligible by now; a batch that finds no file of its own is not put there.
  spool.startToStore(dir / "plain", Samples(1));
  const std::string first = ReadFile(dir / ("plain/" + t0));
  clock.Advance(std::chrono::seconds(61));
  spool.startToStore(dir / "blocked/spool", Samples(2));
  EXPECT_EQ(ReadFile(dir / ("plain/" + t0)), first);
  EXPECT_EQ(names(dir / "plain"), std::vector<std::string>{t0});
}

TEST_F(SpoolTest, AppendAfterATornLineStartsOnAFreshLine) {
  fs::create_directories(dir / "plain");
  WriteFile(dir / ("plain/" + t0), "{\"Metric\":\"torn");
  spool.StoreThroughBuff(dir / ("plain/" + t0), Samples(1));
  std::string want = "{\"Metric\":\"torn\n";
  AppendSpoolLine(want, Sample(0));
  EXPECT_EQ(ReadFile(dir / ("plain/" + t0)), want);
}

TEST_F(SpoolTest, WriteStateIsHeldOnlyWhileAppending) {
  EXPECT_EQ(spool.GetFileState("123"), UnLock);
  spool.ModifyFileState("123", Lock);
  EXPECT_EQ(spool.GetFileState("123"), Lock);
  clock.Advance(std::chrono::minutes(61));  // an entry lives one hour
  EXPECT_EQ(spool.GetFileState("123"), UnLock);

  spool.startToStore(dir / "plain", Samples(1));
  EXPECT_EQ(spool.GetFileState(std::to_string(clock.NowUnix())), UnLock);
}

}  // namespace
}  // namespace agent::cache
