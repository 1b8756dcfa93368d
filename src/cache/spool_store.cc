// Writer side of the spool: choosing the file to append to and appending a batch to it, with the
// write state that keeps the resenders off a file while it is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/own_files.h"
#include "cache/spool.h"
#include "cache/spool_line.h"
#include "config/config.h"
#include "log/excerpt.h"
#include "log/log.h"

namespace agent::cache {
namespace fs = std::filesystem;

namespace {

constexpr size_t kWriteBuffer = 4096;

// Creates dir with its missing parents, each with mode 0755.
bool makeDirs(const std::string& dir, std::string& err) {
  base::Status made = base::MakeOwnDirs(dir);
  if (!made.ok()) err = made.message();
  return made.ok();
}

// Refuses an existing directory that its group or others may write to: they could put a link in
// place of a spool file, or files of their own for the resender to send. A missing one is fine:
// it is created with mode 0755.
base::Status usableDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::Status::Ok();
  return base::CheckNotSharedDir(dir);
}

// Writes data to fd; returns the number of bytes written, fewer than data.size() on an error
// (errno set).
size_t writeSome(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return done;
    }
    if (w == 0) {
      errno = EIO;
      return done;
    }
    done += static_cast<size_t>(w);
  }
  return done;
}

// True when the file behind fd is empty or ends with a line feed.
bool endsWithNewline(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return true;
  char last = '\n';
  if (::pread(fd, &last, 1, st.st_size - 1) != 1) return true;
  return last == '\n';
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<int64_t> ParseSpoolName(const std::string& name) {
  int64_t v = 0;
  const char* end = name.data() + name.size();
  auto [p, ec] = std::from_chars(name.data(), end, v);
  if (name.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

Spool::Spool(DeliveryEnv env)
    : env_(std::move(env)),
      fileStateMap_(*env_.clock, std::chrono::hours(1), std::chrono::hours(10)) {}

void Spool::ModifyFileState(const std::string& name, FileOperate op) {
  fileStateMap_.Set(name, FileStateLock{op, name});
}

FileOperate Spool::GetFileState(const std::string& name) {
  auto st = fileStateMap_.Get(name);
  return st ? st->IsWriting : UnLock;
}

void Spool::WriteMark::Set(const std::string& name) {
  if (name == name_) return;
  if (!name.empty()) s_.ModifyFileState(name, Lock);
  if (!name_.empty()) s_.ModifyFileState(name_, UnLock);
  name_ = name;
}

void Spool::startToStore(const std::string& dir, const std::vector<define::MetricValue>& batch) {
  // Counted once the batch is on disk (or given up): a resender that read the count before
  // finds the file when it looks.
  struct Counted {
    std::atomic<uint64_t>& n;
    ~Counted() { n.fetch_add(1); }
  } counted{stores_};
  const auto cfg = config::Get();
  if (base::Status usable = usableDir(dir); !usable.ok()) {
    log::ERRORF("[cache][startToStore] refused spool dir: %s, %zu samples lost\n",
                usable.message().c_str(), batch.size());
    return;
  }
  WriteMark mark(*this);
  std::string name;
  const int64_t stamp = storeTimeStamp_.load();
  if (stamp != 0) {
    // Marked before the age check, so a resender that lists the directory from now on leaves
    // the file alone even when the check falls in the second it becomes eligible.
    mark.Set(std::to_string(stamp));
    if (env_.clock->NowUnix() - stamp <= cfg->Resender.SplitTime) name = std::to_string(stamp);
  }
  if (!name.empty()) {
    // The shared name may not exist in this directory yet, nor the directory itself.
    std::string err;
    if (!makeDirs(dir, err)) {
      log::ERRORF("[cache][startToStore] Create directory: %s, err: %s, %zu samples lost\n",
                  dir.c_str(), err.c_str(), batch.size());
      return;
    }
  } else {
    name = getDataFileName(dir, mark);
    if (name.empty()) {
      log::ERRORF("[cache][startToStore] no spool file in %s, %zu samples lost\n", dir.c_str(),
                  batch.size());
      return;
    }
  }
  append(dir + "/" + name, batch);
}

std::string Spool::getDataFileName(const std::string& dir, WriteMark& mark) {
  const auto cfg = config::Get();
  std::string err;
  if (!makeDirs(dir, err)) {
    log::ERRORF("[cache][getDataFileName] Create directory: %s, err: %s\n", dir.c_str(),
                err.c_str());
    return "";
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log::ERRORF("[cache][getDataFileName] Find data dir err: %s\n", ec.message().c_str());
    return "";
  }
  std::optional<int64_t> newest;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    auto v = ParseSpoolName(entry);
    if (!v) {
      log::ERRORF("[cache][getDataFileName] Invalid file Name: %s, err: not a decimal integer\n",
                  entry.c_str());
      continue;
    }
    if (!newest || *v > *newest) newest = v;
  }
  if (newest) {
    mark.Set(std::to_string(*newest));
    if (env_.clock->NowUnix() - *newest <= cfg->Resender.SplitTime) {
      return std::to_string(*newest);
    }
  }

  const int64_t now = env_.clock->NowUnix();
  const std::string name = std::to_string(now);
  mark.Set(name);
  const std::string path = dir + "/" + name;
  const int fd = base::OpenOwnFile(path, O_WRONLY | O_CREAT | O_TRUNC, base::kSpoolFileMode);
  if (fd < 0) {
    log::ERRORF("[cache][getDataFileName] Create file %s err: %s\n", path.c_str(),
                std::strerror(errno));
    return "";
  }
  ::close(fd);
  storeTimeStamp_.store(now);
  return name;
}

void Spool::StoreThroughBuff(const std::string& path,
                             const std::vector<define::MetricValue>& records) {
  WriteMark mark(*this);
  mark.Set(baseName(path));
  append(path, records);
}

void Spool::append(const std::string& path, const std::vector<define::MetricValue>& records) {
  const int fd = base::OpenOwnFile(path, O_RDWR | O_APPEND | O_CREAT, base::kSpoolFileMode);
  if (fd < 0) {
    log::ERRORF("[cache][storeThroughBuff] failed to open write file: %s, %zu samples lost\n",
                std::strerror(errno), records.size());
    return;
  }
  // Lines are gathered into a buffer of about kWriteBuffer bytes; ends[i] is where the line of
  // records[first + i] ends in it, so that a failed write can name the record it cut.
  std::string buf;
  buf.reserve(kWriteBuffer * 2);
  std::vector<size_t> ends;
  size_t first = 0;
  // A crash or an earlier failed write may have left a torn last line; every write starts on a
  // fresh line so that a torn record costs only itself, never the record after it.
  bool fresh = endsWithNewline(fd);
  auto flush = [&](size_t next) {
    while (!buf.empty()) {
      const size_t lead = fresh ? 0 : 1;
      if (lead) buf.insert(buf.begin(), '\n');
      const size_t written = writeSome(fd, buf);
      if (written == buf.size()) {
        fresh = true;
        break;
      }
      const int err = errno;
      const size_t lines = written >= lead ? written - lead : 0;  // bytes of lines written
      size_t k = 0;  // the record whose line the write stopped in (or before)
      while (ends[k] <= lines) ++k;
      std::string line;
      AppendSpoolLine(line, records[first + k]);
      line.pop_back();
      log::ERRORF("[cache][storeThroughBuff] Write data: %s error: %s\n", line.c_str(),
                  std::strerror(err));
      fresh = written >= lead && lines == (k == 0 ? 0 : ends[k - 1]);
      // The records before k are in the file; k is given up; the rest are tried again.
      const size_t gone = ends[k];
      buf.erase(0, lead + gone);
      ends.erase(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(k) + 1);
      for (size_t& e : ends) e -= gone;
      first += k + 1;
    }
    buf.clear();
    ends.clear();
    first = next;
  };
  for (size_t i = 0; i < records.size(); ++i) {
    if (!AppendSpoolLine(buf, records[i])) {
      log::ERRORF(
          "[cache][storeThroughBuff] value %g has no JSON form, written as an empty line, "
          "metric: %s, tags: %s\n",
          records[i].Value, log::Excerpt(records[i].Metric).c_str(),
          log::Excerpt(records[i].Tags).c_str());
    }
    ends.push_back(buf.size());
    if (buf.size() >= kWriteBuffer) flush(i + 1);
  }
  flush(records.size());
  ::close(fd);
}

}  // namespace agent::cache
