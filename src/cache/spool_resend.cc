// Resender side of the spool: finding eligible files, reading them back in chunks and
// delivering the chunks until newer data needs the resender more.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cache/spool.h"
#include "cache/spool_line.h"
#include "config/config.h"
#include "define/delivery_counters.h"
#include "file/file.h"
#include "log/log.h"

namespace agent::cache {
namespace fs = std::filesystem;

bool Spool::pause(int64_t boundSeconds, std::stop_token stop) {
  return env_.clock->SleepFor(env_.Pause(boundSeconds), stop);
}

void Spool::FillPointTimmer(const std::string& dir, bool gray, define::TaskGroup& tasks) {
  tasks.Start(gray ? "resend-gray" : "resend", [this, dir, gray](std::stop_token st) {
    while (env_.clock->SleepFor(std::chrono::seconds(1), st)) resendRound(dir, gray, st);
  });
}

void Spool::resendRound(const std::string& dir, bool gray, std::stop_token stop) {
  const auto names = getFileNameArr(env_.clock->NowUnix(), dir);
  if (names.empty()) return;
  latestFileName_.store(names.back());
  const std::string tag = gray ? "gray" : "";
  for (auto it = names.rbegin(); it != names.rend() && !stop.stop_requested(); ++it) {
    if (!ReadThroughBuff(dir + "/" + std::to_string(*it), tag, stop)) break;
  }
}

std::vector<int64_t> Spool::getFileNameArr(int64_t t, const std::string& dir) {
  std::vector<int64_t> out;
  if (!file::IsExist(dir)) return out;
  const auto cfg = config::Get();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log::ERRORF("[cache][getFileNameArr] Find data dir err: %s\n", ec.message().c_str());
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    auto v = ParseSpoolName(entry);
    if (!v) {
      log::ERRORF("[cache][getFileNameArr] Invalid file Name: %s, err: not a decimal integer\n",
                  entry.c_str());
      continue;
    }
    const int64_t age = t - *v;
    if (age > cfg->Resender.RetentionTime) {
      std::error_code rm;
      if (!fs::remove(it->path(), rm) && rm) {
        log::ERRORF("[cache][getFileNameArr]  remove file err: %s\n", rm.message().c_str());
      }
    } else if (GetFileState(entry) == UnLock && age > cfg->Resender.SplitTime) {
      out.push_back(*v);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Spool::ReadThroughBuff(const std::string& path, const std::string& tag, std::stop_token stop) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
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
      define::UnmarshalFailedNum.fetch_add(1);
      log::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n",
                  line.c_str(), rec.error().c_str());
      continue;
    }
    chunk.push_back(std::move(rec).value());
    if (chunk.size() < kResendChunk) continue;
    if (sendData(chunk, tag, stop)) {
      if (!pause(kResendPause, stop)) return false;
    } else if (!persistentSend(chunk, tag, kResendPause, stop)) {
      return false;
    }
    chunk.clear();
  }
  if (!sendData(chunk, tag, stop) && !persistentSend(chunk, tag, kResendPause, stop)) {
    return false;
  }
  std::error_code rm;
  if (!fs::remove(path, rm)) {
    log::ERRORF("[cache][ReadThroughBuff]  remove file err: %s\n", rm.message().c_str());
  }
  pause(kResendPause, stop);
  env_.clock->SleepFor(std::chrono::milliseconds(env_.rand(1000)), stop);
  return true;
}

bool Spool::sendData(const std::vector<define::MetricValue>& chunk, const std::string& tag,
                     std::stop_token stop) {
  const bool gray = tag == "gray";
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      (gray ? define::TransferGrayRetryNum : define::TransferRetryNum).fetch_add(1);
      if (!pause(i == 1 ? 5 : 30, stop)) return false;
    }
    const define::Status st = gray ? env_.sender->UpdateGary(chunk) : env_.sender->Update(chunk, i);
    if (st.ok()) return true;
    log::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)", i,
                tag.c_str());
  }
  return false;
}

bool Spool::persistentSend(const std::vector<define::MetricValue>& chunk, const std::string& tag,
                           int64_t bound, std::stop_token stop) {
  while (!checkLatestFileChange()) {
    if (!pause(bound, stop)) return false;
    if (sendData(chunk, tag, stop)) return true;
  }
  return false;
}

bool Spool::checkLatestFileChange() {
  const auto names = getFileNameArr(env_.clock->NowUnix(), config::Get()->Resender.DataDir);
  return !names.empty() && names.back() != latestFileName_.load();
}

}  // namespace agent::cache
