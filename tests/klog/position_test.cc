// The kernel-log position file: a shorter number replaces a longer one whole, unreadable and
// malformed files read as 0, the write goes through a renamed temporary file, and the kept
// position is written only when it moved and again after a failed write.
#include "klog/position.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <stop_token>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent::klog {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

TEST(KernelRecordFile, AShorterNumberReplacesALongerOneWhole) {
  testsupport::TempDir dir;
  const std::string path = (dir / kKernelRecordName).string();
  ASSERT_EQ(readOrWriteData(100, kWriteRecord, path).value(), 100);
  ASSERT_EQ(readOrWriteData(99, kWriteRecord, path).value(), 99);
  EXPECT_EQ(ReadFile(path), "99");  // not "990"
  EXPECT_EQ(readOrWriteData(0, kReadRecord, path).value(), 99);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_write, fs::perms::none);
}

TEST(KernelRecordFile, Reads) {
  testsupport::TempDir dir;
  const std::string path = (dir / kKernelRecordName).string();
  struct Case {
    const char* content;  // null: no file
    int64_t value;
    bool ok;
    const char* logged;  // expected in the log; empty: nothing
  };
  const Case cases[] = {
      {"1700000000", 1700000000, true, ""},
      {"1700000000 trailing words", 1700000000, true, ""},
      {"-5", -5, true, ""},
      {"", 0, true, "Read record file failed or empty file,error: <nil>"},
      {nullptr, 0, false, "Read record file failed or empty file,error: open "},
      {"17e8", 0, false, "time string(byte[]) to int64 failed,error: invalid number \"17e8\""},
      {"1700000000\n", 0, false, "time string(byte[]) to int64 failed"},
  };
  for (const auto& c : cases) {
    fs::remove(path);
    if (c.content) std::ofstream(path) << c.content;
    base::Result<int64_t> got = int64_t{-1};
    const std::string logged =
        testing::LoggedBy([&] { got = readOrWriteData(0, kReadRecord, path); });
    EXPECT_EQ(got.ok(), c.ok) << (c.content ? c.content : "(none)");
    EXPECT_EQ(got.ok() ? got.value() : 0, c.value);
    if (*c.logged) {
      EXPECT_NE(logged.find(std::string("[ERROR][sys][readOrWriteData] ") + c.logged),
                std::string::npos)
          << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
  }
  EXPECT_EQ(readOrWriteData(1, 2, path).error(), "bad option");
}

TEST(KernelRecordFile, ReadsOnlyTheHeadOfALongFile) {
  testsupport::TempDir dir;
  const std::string path = (dir / kKernelRecordName).string();
  std::ofstream(path) << "1700000000 " << std::string(1 << 20, 'x');
  EXPECT_EQ(readOrWriteData(0, kReadRecord, path).value(), 1700000000);
  std::ofstream(path) << std::string(kMaxRecordBytes + 1, '7');
  const auto got = readOrWriteData(0, kReadRecord, path);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "invalid number \"" + std::string(kMaxRecordBytes, '7') + "\"");
}

// A link in place of the file or of its temporary file leads neither the read nor the write
// anywhere else.
TEST(KernelRecordFile, LinksAreNotFollowed) {
  testsupport::TempDir dir;
  const std::string path = (dir / kKernelRecordName).string();
  const std::string elsewhere = (dir / "elsewhere").string();
  std::ofstream(elsewhere) << "1700000000";

  fs::create_symlink(elsewhere, path);
  const std::string logged =
      testing::LoggedBy([&] { EXPECT_FALSE(readOrWriteData(0, kReadRecord, path).ok()); });
  EXPECT_NE(logged.find("Too many levels of symbolic links"), std::string::npos) << logged;

  fs::create_symlink(elsewhere, path + ".tmp");
  EXPECT_FALSE(readOrWriteData(5, kWriteRecord, path).ok());
  EXPECT_EQ(ReadFile(elsewhere), "1700000000");

  fs::remove(path + ".tmp");
  ASSERT_TRUE(readOrWriteData(5, kWriteRecord, path).ok());  // replaces the link itself
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(ReadFile(path), "5");
  EXPECT_EQ(ReadFile(elsewhere), "1700000000");
}

TEST(KernelRecordFile, AFailedWriteIsLoggedAndLeavesNothing) {
  testsupport::TempDir dir;
  const std::string path = (dir / "missing" / kKernelRecordName).string();
  std::string logged =
      testing::LoggedBy([&] { EXPECT_FALSE(readOrWriteData(5, kWriteRecord, path).ok()); });
  EXPECT_NE(logged.find("[ERROR][sys][WriteDataToFile]Write data to file failed,error: open "),
            std::string::npos)
      << logged;
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(KernelRecordFile, PathInTheLogDirectory) {
  EXPECT_EQ(KernelRecordPath("/var/log/agent"), "/var/log/agent/kernel.record");
  EXPECT_EQ(KernelRecordPath("./log"), "./log/kernel.record");
  EXPECT_EQ(KernelRecordPath(""), "log/kernel.record");  // the logger's directory, not "/"
}

TEST(KernelRecord, WritesTheLatestPositionWhenItMoved) {
  testsupport::TempDir dir;
  const std::string path = (dir / kKernelRecordName).string();
  KernelRecord record;
  record.Set(7);
  record.Flush();  // before Load: no file to write yet
  EXPECT_TRUE(fs::is_empty(dir.path()));

  EXPECT_EQ(record.Load(path), 0);  // missing
  record.Flush();
  EXPECT_FALSE(fs::exists(path));  // nothing handled since
  for (int64_t t : {1700000001, 1700000002, 1700000003}) record.Set(t);
  EXPECT_FALSE(fs::exists(path));  // not a write per line
  record.Flush();
  EXPECT_EQ(ReadFile(path), "1700000003");
  fs::remove(path);
  record.Flush();  // unchanged since the last write
  EXPECT_FALSE(fs::exists(path));

  // A failed write is logged and made by the next flush.
  fs::create_directory(dir / "record");
  KernelRecord other;
  const std::string inDir = (dir / "record" / kKernelRecordName).string();
  std::ofstream(inDir) << "1700000000";
  ASSERT_EQ(other.Load(inDir), 1700000000);
  fs::remove_all(dir / "record");
  other.Set(1700000009);
  const std::string logged = testing::LoggedBy([&] { other.Flush(); });
  EXPECT_NE(logged.find("[ERROR][sys][CollectKernelLog] Save log time failed,error: open "),
            std::string::npos)
      << logged;
  fs::create_directory(dir / "record");
  other.Flush();
  EXPECT_EQ(ReadFile(inDir), "1700000009");
}

TEST(KernelRecord, WaitsOnlyWhileThereIsNothingToWrite) {
  testsupport::TempDir dir;
  KernelRecord record;
  std::stop_source never;
  record.Load((dir / kKernelRecordName).string());
  record.Set(1700000001);
  EXPECT_TRUE(record.WaitPending(never.get_token()));  // unwritten: at once
  record.Flush();

  // Written: the waiter sleeps until the next line is handled.
  auto woken =
      std::async(std::launch::async, [&] { return record.WaitPending(never.get_token()); });
  EXPECT_EQ(woken.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  record.Set(1700000002);
  ASSERT_EQ(woken.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(woken.get());
  record.Flush();

  // A stop ends the wait with false.
  std::stop_source stop;
  auto stopped =
      std::async(std::launch::async, [&] { return record.WaitPending(stop.get_token()); });
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
}

}  // namespace
}  // namespace agent::klog
