// Resender side of the spool: finding eligible files, reading them back in chunks and
// delivering the chunks until newer data needs the resender more.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cache/deliver.h"
#include "cache/spool.h"
#include "cache/spool_line.h"
#include "config/config.h"
#include "file/file.h"
#include "log/log.h"

namespace agent::cache {
namespace fs = std::filesystem;

// The result is numeric rather than textual, and callers rely on its order: back() is the newest
// file. A missing directory yields no names and zero entries, so a resender treats it as empty.
std::vector<int64_t> Spool::getFileNameArr(int64_t t, const std::string& dir, size_t* entries) {
  std::vector<int64_t> out;
  if (entries != nullptr) *entries = 0;
  if (!file::IsExist(dir)) return out;
  const auto cfg = config::Get();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log::ERRORF("[cache][getFileNameArr] Find data dir err: %s\n", ec.message().c_str());
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Counted before the name is parsed, so a stray or still ineligible file also keeps the
    // directory from being taken as empty.
    if (entries != nullptr) ++*entries;
    const std::string entry = it->path().filename().string();
    auto v = ParseSpoolName(entry);
    if (!v) {
      log::ERRORF("[cache][getFileNameArr] Invalid file Name: %s, err: not a decimal integer\n",
                  entry.c_str());
      continue;
    }
    // With a SplitTime of 60, a file named 1000 is still open to appends at t=1060 (age 60) and
    // becomes eligible at 1061. The writer reuses a file while age <= SplitTime, so the two
    // conditions must stay complementary. A name in the future has a negative age and is neither
    // listed nor deleted.
    const int64_t age = t - *v;
    if (age > cfg->Resender.RetentionTime) {
      if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) {
        log::ERRORF("[cache][getFileNameArr]  remove file err: %s\n", std::strerror(errno));
      }
    } else if (GetFileState(entry) == UnLock && age > cfg->Resender.SplitTime) {
      out.push_back(*v);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Status Spool::RemoveDelivered(const std::string& path, off_t delivered) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Decided under the lock of the write states: a writer marks the name through the same lock
  // before it opens the file, so it either finds the file gone (and creates it anew) or the
  // file stays.
  return fileStateMap_.With(name, [&](const FileStateLock* st) {
    // No record, because the name was never marked or its entry expired, counts as not being
    // written.
    if (st != nullptr && st->IsWriting == Lock) return base::Status::Error("it is being written");
    struct stat sb {};
    // If 4096 bytes were delivered and the file now has 5000, the extra lines were never sent, so
    // it stays. A failed stat falls through to unlink, which settles whether the file is already
    // gone.
    if (::stat(path.c_str(), &sb) == 0 && sb.st_size != delivered) {
      return base::Status::Error("it grew while it was resent");
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Status::Error(std::strerror(errno));
    }
    return base::Status::Ok();
  });
}

Resender::Resender(Spool& spool, std::string dir, Path path)
    : spool_(spool), env_(spool.env()), dir_(std::move(dir)), path_(path) {}

// At a resendRate of 500, 1000 delivered records ask for at least 2 seconds, whatever shorter
// pause was drawn. Callers in the middle of a file take false as the signal to give up on it.
bool Resender::pause(int64_t boundSeconds, std::stop_token stop, size_t delivered) {
  base::Clock::Duration d = env_.Pause(boundSeconds);
  if (env_.resendRate > 0 && delivered > 0) {
    d = std::max(d, std::chrono::duration_cast<base::Clock::Duration>(std::chrono::duration<double>(
                        static_cast<double>(delivered) / env_.resendRate)));
  }
  return env_.clock->SleepFor(d, stop);
}

// Ends the rounds while the members they use through the captured this are still alive.
Resender::~Resender() { rounds_.reset(); }

void Resender::FillPointTimer(base::Loop& loop, base::Executor& pool) {
  base::Periodic::Options options;
  options.period = std::chrono::seconds(1);
  options.first = std::chrono::seconds(1);
  options.afterEnd = true;
  auto round = [this, &pool, &loop](std::stop_token st, base::Periodic::Done done) {
    // Read before the directory is listed: a batch stored during the round makes the count differ
    // from the saved one, so the next round looks again.
    const uint64_t stores = spool_.Stores();
    const auto now = loop.clock().Steady();
    if (last_.empty && stores == last_.stores && now - last_.at < std::chrono::minutes(1)) {
      return done();
    }
    pool.Submit([this, st, stores, now, done = std::move(done)] {
      // Saved before done(), which lets the next round be scheduled; that ordering keeps last_
      // free of concurrent access without a lock.
      last_ = {resendRound(st), stores, now};
      done();
    });
  };
  rounds_ = std::make_unique<base::Periodic>(loop, nullptr, options,
                                             base::Periodic::AsyncJob(std::move(round)));
}

bool Resender::resendRound(std::stop_token stop) {
  size_t entries = 0;
  const auto names = spool_.getFileNameArr(env_.clock->NowUnix(), dir_, &entries);
  // Files that are merely too young give false, so the following rounds keep looking until they
  // become eligible.
  if (names.empty()) return entries == 0;
  // Must precede the sending, since checkLatestFileChange compares against this value while a
  // chunk is being retried.
  latestFileName_.store(names.back());
  for (auto it = names.rbegin(); it != names.rend() && !stop.stop_requested(); ++it) {
    // A file that could not be finished ends the round; older ones wait, and the next round lists
    // afresh and starts at the newest again.
    if (!ReadThroughBuff(dir_ + "/" + std::to_string(*it), stop)) break;
  }
  return false;
}

bool Resender::ReadThroughBuff(const std::string& path, std::stop_token stop) {
  // O_NOFOLLOW makes the open fail when the name itself is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    log::ERRORF("[cache][ReadThroughBuff]  br err: %s\n", std::strerror(errno));
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  file::LineReader reader(fd);
  std::vector<define::MetricValue> chunk;
  chunk.reserve(kResendChunk);
  std::string line;
  for (;;) {
    auto more = reader.ReadLine(line);
    if (!more.ok()) {
      // An I/O error in the middle: the rest of the file cannot be trusted to read back, so
      // the file stays for a later round.
      log::ERRORF("[cache][ReadThroughBuff]  read file err: %s\n", more.error().c_str());
      return false;
    }
    if (!more.value()) break;
    auto rec = DecodeSpoolLine(line);
    if (!rec.ok()) {
      env_.counters->UnmarshalFailedNum.fetch_add(1);
      log::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n",
                  line.c_str(), rec.error().c_str());
      // A line that does not decode is counted and skipped; it does not keep the file from being
      // deleted at the end.
      continue;
    }
    chunk.push_back(std::move(rec).value());
    if (chunk.size() < kResendChunk) continue;
    if (sendData(chunk, stop)) {
      if (!pause(kResendPause, stop, chunk.size())) return false;
    } else if (!persistentSend(chunk, kResendPause, path, stop)) {
      // Leaves the whole file in place, so chunks of it that were already delivered are sent again
      // in a later round.
      return false;
    }
    chunk.clear();
  }
  // The reader consumed the file to its end: everything up to this offset is being delivered.
  const off_t delivered = ::lseek(fd, 0, SEEK_CUR);
  // Sends the remainder: of 2500 records, two chunks of 1000 went out in the loop and 500 are left
  // here.
  if (!sendData(chunk, stop) && !persistentSend(chunk, kResendPause, path, stop)) return false;
  if (auto removed = spool_.RemoveDelivered(path, delivered); !removed.ok()) {
    log::ERRORF("[cache][ReadThroughBuff]  remove file err: %s, %s\n", path.c_str(),
                removed.message().c_str());
    return false;
  }
  // The file is already gone, so an interrupted pause no longer changes the result.
  pause(kResendPause, stop, chunk.size());
  env_.clock->SleepFor(std::chrono::milliseconds(env_.rand(1000)), stop);
  return true;
}

bool Resender::sendData(const std::vector<define::MetricValue>& chunk, std::stop_token stop) {
  const char* tag = path_ == Path::kGray ? "gray" : "";
  return Deliver(path_, chunk, env_, stop, [&](int i, grpc::SendOutcome) {
           log::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)", i,
                       tag);
         }) == grpc::SendOutcome::kOk;
}

bool Resender::persistentSend(const std::vector<define::MetricValue>& chunk, int64_t bound,
                              const std::string& path, std::stop_token stop) {
  // The check runs before each pause and has no attempt limit: the loop ends on delivery, a change
  // of newest file, deletion of path or an interrupted pause.
  while (!checkLatestFileChange()) {
    if (!file::IsExist(path)) return false;  // past retention: deleted by the check's listing
    if (!pause(bound, stop)) return false;
    if (sendData(chunk, stop)) return true;
  }
  return false;
}

bool Resender::checkLatestFileChange() {
  const auto names = spool_.getFileNameArr(env_.clock->NowUnix(), dir_);
  // An empty listing is no change. The test is for inequality, so a newest name that has
  // disappeared counts as well as a newer one that appeared.
  return !names.empty() && names.back() != latestFileName_.load();
}

}  // namespace agent::cache
