// Spool writing: the line format, the choice of file by age, and the batches that cannot be
// written anywhere.
#include "cache/spool.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/own_files.h"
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
  base::SimClock clock;
  FakeSender sender;
  DeliveryCounters counters;
  metrics::GaugeSet gauges;
  Spool spool{TestEnv(clock, sender, counters, gauges)};
  const std::string t0 = std::to_string(clock.NowUnix());
};

TEST_F(SpoolTest, LinesAreTheJsonFormOfEachSample) {
  define::MetricValue full = Sample(1);
  full.Tags = "a=<b>&c";
  define::MetricValue sparse;  // zero fields are left out
  sparse.Metric = "m";
  sparse.Value = 0.1;
  define::MetricValue inf = Sample(2);
  inf.Metric = "plugin.queue.depth";
  inf.Tags = "queue=mail,host=a";
  inf.Value = std::numeric_limits<double>::infinity();
  define::MetricValue nan = Sample(3);
  nan.Tags = "bad=\nline";
  nan.Value = std::numeric_limits<double>::quiet_NaN();
  LogCapture log;
  spool.startToStore(dir / "plain", {full, sparse, inf, nan});
  EXPECT_EQ(ReadFile(dir / ("plain/" + t0)),
            "{\"Metric\":\"sys.host.cpu.usage\",\"Endpoint\":\"127.0.0.1\","
            "\"Tags\":\"a=\\u003cb\\u003e\\u0026c\",\"Value\":1.5,\"Timestamp\":1700000001,"
            "\"MetricType\":\"gauge\",\"Frequency\":60}\n"
            "{\"Metric\":\"m\",\"Value\":0.1}\n"
            "\n\n");
  // Each empty line is one ERROR line naming the sample it stands for (outside text escaped).
  EXPECT_TRUE(
      log.Has("[ERROR][cache][storeThroughBuff] value inf has no JSON form, written as an "
              "empty line, metric: plugin.queue.depth, tags: queue=mail,host=a\n"))
      << log.Text();
  EXPECT_TRUE(
      log.Has("[ERROR][cache][storeThroughBuff] value nan has no JSON form, written as an "
              "empty line, metric: sys.host.cpu.usage, tags: bad=\\nline\n"))
      << log.Text();
  const std::string text = log.Text();
  size_t errors = 0;
  for (size_t at = text.find("[ERROR]"); at != std::string::npos; at = text.find("[ERROR]", at + 1))
    ++errors;
  EXPECT_EQ(errors, 2u) << text;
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
  ASSERT_TRUE(base::MakeOwnDirs(dir / "plain").ok());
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

TEST_F(SpoolTest, BatchWithoutAFileIsDroppedWithTheCountLost) {
  LogCapture log;
  // The directory cannot be created: a regular file is in the way.
  WriteFile(dir / "blocked", "");
  spool.startToStore(dir / "blocked/spool", Samples(3));
  EXPECT_EQ(spool.storeTimeStamp(), 0);
  EXPECT_EQ(ReadFile(dir / "blocked"), "");
  EXPECT_TRUE(log.Has("[ERROR][cache][startToStore] no spool file in " +
                      (dir / "blocked/spool").string() + ", 3 samples lost\n"))
      << log.Text();

  // An earlier file is eligible by now; a batch that finds no file of its own is not put there.
  spool.startToStore(dir / "plain", Samples(1));
  const std::string first = ReadFile(dir / ("plain/" + t0));
  clock.Advance(std::chrono::seconds(61));
  spool.startToStore(dir / "blocked/spool", Samples(2));
  EXPECT_EQ(ReadFile(dir / ("plain/" + t0)), first);
  EXPECT_EQ(names(dir / "plain"), std::vector<std::string>{t0});
  EXPECT_TRUE(log.Has("[ERROR][cache][startToStore] no spool file in " +
                      (dir / "blocked/spool").string() + ", 2 samples lost\n"))
      << log.Text();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(SpoolTest, FilesAreTheOwnersAloneAndNewDirectoriesReadableByAll) {
  spool.startToStore(dir / "plain/deeper", Samples(1));
  EXPECT_EQ(modeOf(dir / "plain"), 0755u);
  EXPECT_EQ(modeOf(dir / "plain/deeper"), 0755u);
  EXPECT_EQ(modeOf(dir / ("plain/deeper/" + t0)), 0600u);
  // A file left with a wider mode is narrowed by the next append.
  ASSERT_EQ(::chmod((dir / ("plain/deeper/" + t0)).c_str(), 0644), 0);
  spool.startToStore(dir / "plain/deeper", Samples(1));
  EXPECT_EQ(modeOf(dir / ("plain/deeper/" + t0)), 0600u);
}

// Whoever may write to a spool directory could put a link in place of a spool file, or files
// of their own for the resender to send: such a directory gets no batch.
TEST_F(SpoolTest, DirectoryOthersMayWriteToIsRefused) {
  LogCapture log;
  ASSERT_TRUE(base::MakeOwnDirs(dir / "plain").ok());
  ASSERT_EQ(::chmod((dir / "plain").c_str(), 0777), 0);
  spool.startToStore(dir / "plain", Samples(3));
  EXPECT_EQ(names(dir / "plain"), std::vector<std::string>{});
  EXPECT_EQ(spool.storeTimeStamp(), 0);
  const std::string want =
      "[ERROR][cache][startToStore] refused spool dir: " + (dir / "plain").string() +
      " is writable by group or others (mode 0777), 3 samples lost\n";
  EXPECT_TRUE(log.Has(want)) << log.Text();
  EXPECT_EQ(log.Text().find("[ERROR]"), log.Text().rfind("[ERROR]")) << "one line";

  ASSERT_EQ(::chmod((dir / "plain").c_str(), 0755), 0);
  spool.startToStore(dir / "plain", Samples(3));
  EXPECT_EQ(names(dir / "plain"), std::vector<std::string>{t0});
}

TEST_F(SpoolTest, LinkInPlaceOfASpoolFileIsNotFollowed) {
  LogCapture log;
  ASSERT_TRUE(base::MakeOwnDirs(dir / "plain").ok());
  const std::string path = dir / ("plain/" + t0);
  fs::create_symlink(dir / "elsewhere", path);
  spool.StoreThroughBuff(path, Samples(2));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_TRUE(
      log.Has("[ERROR][cache][storeThroughBuff] failed to open write file: Too many "
              "levels of symbolic links, 2 samples lost\n"))
      << log.Text();
}

TEST_F(SpoolTest, AppendAfterATornLineStartsOnAFreshLine) {
  ASSERT_TRUE(base::MakeOwnDirs(dir / "plain").ok());
  WriteFile(dir / ("plain/" + t0), "{\"Metric\":\"torn");
  spool.StoreThroughBuff(dir / ("plain/" + t0), Samples(1));
  std::string want = "{\"Metric\":\"torn\n";
  AppendSpoolLine(want, Sample(0));
  EXPECT_EQ(ReadFile(dir / ("plain/" + t0)), want);
}

TEST_F(SpoolTest, WriteStateEntriesLiveAnHour) {
  EXPECT_EQ(spool.GetFileState("123"), UnLock);
  spool.ModifyFileState("123", Lock);
  EXPECT_EQ(spool.GetFileState("123"), Lock);
  clock.StepWall(-std::chrono::hours(5));  // the wall clock does not age an entry
  EXPECT_EQ(spool.GetFileState("123"), Lock);
  clock.Advance(std::chrono::minutes(61));
  EXPECT_EQ(spool.GetFileState("123"), UnLock);
}

// The spool file is a FIFO here, so the append blocks once the pipe is full and the test can
// look at the write state while the batch is being written.
TEST_F(SpoolTest, FileIsMarkedAsBeingWrittenWhileTheBatchIsAppended) {
  UseConfig(dir / "plain", dir / "gray", [](auto& c) { c.Resender.SplitTime = 0; });
  ASSERT_TRUE(base::MakeOwnDirs(dir / "plain").ok());
  const std::string name = std::to_string(clock.NowUnix() - 100);  // old enough to resend
  const std::string path = dir / ("plain/" + name);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  std::atomic<bool> written{false};
  std::thread writer([&] {
    spool.StoreThroughBuff(path, Samples(5000));
    written = true;
  });
  ASSERT_TRUE(Eventually([&] { return spool.GetFileState(name) == Lock; }));
  // A resender listing the directory now leaves the file alone.
  EXPECT_TRUE(spool.getFileNameArr(clock.NowUnix(), dir / "plain").empty());
  EXPECT_FALSE(spool.RemoveDelivered(path, 0).ok());

  // Drain the pipe until the writer is done.
  std::string got;
  char buf[65536];
  while (!written) {
    const ssize_t n = ::read(reader, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writer.join();
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(reader);
  EXPECT_EQ(spool.GetFileState(name), UnLock);
  std::string want;
  for (const auto& v : Samples(5000)) AppendSpoolLine(want, v);
  EXPECT_EQ(got, want);
}

// A file size limit cuts a record short in the middle of a batch: the write error names that
// record, and the next batch starts on a fresh line, so the torn record costs only itself. The
// limit holds for every file of the process, the log writer's too, so the line is read from the
// logger's memory copy and the writer has nothing queued when the window opens.
TEST_F(SpoolTest, ShortWriteNamesTheRecordAndLeavesOnlyItTorn) {
  LogCapture log;
  ASSERT_TRUE(base::MakeOwnDirs(dir / "plain").ok());
  const std::string path = dir / ("plain/" + t0);
  std::string first;
  AppendSpoolLine(first, Sample(0));
  const rlim_t limit = first.size() + 20;  // inside the second record's line
  log::Flush();
  log::StartMemoryCopy();
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit cut = old;
  cut.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
  spool.StoreThroughBuff(path, Samples(3));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, SIG_DFL);
  const std::string logged = log::StopMemoryCopy();

  std::string second;
  AppendSpoolLine(second, Sample(1));
  EXPECT_EQ(ReadFile(path), first + second.substr(0, 20));
  second.pop_back();
  EXPECT_THAT(logged, ::testing::HasSubstr("[ERROR][cache][storeThroughBuff] Write data: " +
                                           second + " error: File too large\n"));

  spool.StoreThroughBuff(path, Samples(1, 7));
  std::string want = first + second.substr(0, 20) + "\n";
  AppendSpoolLine(want, Sample(7));
  EXPECT_EQ(ReadFile(path), want);
}

}  // namespace
}  // namespace agent::cache
