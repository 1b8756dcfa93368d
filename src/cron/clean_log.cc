// Log cleaner.
#include "cron/clean_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/log.h"

namespace agent::cron {
namespace {

namespace fs = std::filesystem;

constexpr char kLoggerDir[] = "log";  // where the logger writes when log.logdir is empty
constexpr int64_t kMinRetention = 3600;
constexpr int64_t kDefaultLogSize = 50;
constexpr std::chrono::seconds kPassPeriod{600};
// The prefix "agent" and the eight digits of the date come before a log file's index.
constexpr size_t kIndexAt = 13;

struct Noted {
  std::string path;
  int64_t index = 0;
};

void removeLog(const std::string& path) {
  std::error_code ec;
  if (!fs::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) {
    log::ERRORF("[cron][CleanLog] remove log %s failed: %s", path.c_str(), ec.message().c_str());
  } else {
    log::INFOF("[cron][CleanLog] remove log %s success", path.c_str());
  }
}

// The number after the date in a log file name; 0 when it is not one.
int64_t indexOf(std::string_view stem) {
  const std::string_view rest = stem.substr(kIndexAt);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  return ec == std::errc() && p == rest.data() + rest.size() ? v : 0;
}

}  // namespace

void CleanLogOnce(base::Clock& clock) {
  auto cfg = config::Get();
  if (cfg->Log.LogPrefix.empty()) return;
  if (cfg->Log.LogRetention < kMinRetention) {
    config::Update([](config::GlobalConfig& c) {
      if (c.Log.LogRetention < kMinRetention) c.Log.LogRetention = kMinRetention;
    });
    cfg = config::Get();
  }
  const auto& lc = cfg->Log;
  std::error_code ec;
  // An empty log.logdir is the logger's "log", not the working directory, whose files the
  // logger never wrote.
  const fs::path dir = fs::absolute(lc.LogDir.empty() ? kLoggerDir : lc.LogDir, ec);
  if (ec) {
    log::ERROR("[cron][CleanLog] can not get absolute path of log", ec.message());
    return;
  }
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    log::ERROR("[cron][CleanLog] read log dir failed:", ec.message());
    return;
  }
  std::sort(names.begin(), names.end());

  const int64_t size = lc.LogSize < 1 ? kDefaultLogSize : lc.LogSize;
  const int64_t keep = lc.LogTotalSize / size;
  const int64_t oldest = clock.NowUnix() - lc.LogRetention;
  std::vector<Noted> noted;
  for (const auto& name : names) {
    if (name.compare(0, lc.LogPrefix.size(), lc.LogPrefix) != 0) continue;
    const std::string path = (dir / name).string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (st.st_mtim.tv_sec < oldest) {
      removeLog(path);
      continue;
    }
    const std::string_view stem = std::string_view(name).substr(0, name.find('.'));
    if (stem.size() < kIndexAt) continue;  // no index: never removed by count
    noted.push_back({path, indexOf(stem)});
  }
  if (keep >= static_cast<int64_t>(noted.size())) return;
  int64_t highest = 0;
  for (const auto& n : noted) highest = std::max(highest, n.index);
  for (const auto& n : noted) {
    if (highest - n.index > keep) removeLog(n.path);
  }
}

std::unique_ptr<base::Periodic> CleanLog(base::Loop& loop, base::Executor& pool) {
  return std::make_unique<base::Periodic>(
      loop, &pool, base::Periodic::Options{.period = kPassPeriod, .afterEnd = true},
      [clock = &loop.clock()](std::stop_token) { CleanLogOnce(*clock); });
}

}  // namespace agent::cron
