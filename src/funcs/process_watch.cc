// Process watcher.
#include "funcs/process_watch.h"

#include "define/catalogue.h"
#include "define/metric_value.h"
#include "log/log.h"
#include "sys/meminfo.h"

namespace agent::funcs {
namespace {

// The base name of a path: trailing "/" removed, what follows the last "/"; "." for an empty
// text, "/" for one made of "/" only.
std::string baseName(std::string p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return p;
  // A name without a slash is kept whole; "/usr/bin/" has become "/usr/bin" by now and gives
  // "bin".
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The argument vector as matching sees it: a single argument holding blanks is split at every
// single space.
std::vector<std::string> matchArgs(const std::vector<std::string>& cmdline) {
  // Some programs overwrite their argument area with one title string. "nginx: worker process"
  // becomes "nginx:", "worker" and "process", so the first word can be compared as the command.
  if (cmdline.size() != 1) return cmdline;
  std::vector<std::string> parts;
  const std::string& s = cmdline[0];
  size_t start = 0;
  for (;;) {
    const size_t sp = s.find(' ', start);
    // For the last piece sp is npos, and substr cuts the oversized length at the end of the text.
    // Two spaces in a row give an empty part.
    parts.push_back(s.substr(start, sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  return parts.size() > 1 ? parts : cmdline;
}

// Recognises a vanished process by its message text, case-sensitively, so the reader's errors must
// keep this lower-case wording.
bool goneError(const std::string& e) {
  return e.find("no such file or directory") != std::string::npos;
}

}  // namespace

// Reads the command lines once, so that all entries of a pass are matched against the same list. A
// pid whose command line cannot be read stays in the list with its error text, leaving
// getInfoByProcName to decide whether that matters.
base::Result<std::vector<ListedProcess>> ListProcesses(const sys::ProcReader& reader) {
  auto pids = reader.Pids();
  if (!pids.ok()) return pids.status();
  std::vector<ListedProcess> out;
  out.reserve(pids->size());
  for (int32_t pid : *pids) {
    auto cmdline = reader.Cmdline(pid);
    if (cmdline.ok()) {
      out.push_back({pid, std::move(cmdline).value(), ""});
    } else {
      out.push_back({pid, {}, cmdline.error()});
    }
  }
  return out;
}

base::Result<std::vector<int32_t>> getInfoByProcName(const MonitorProcess& entry,
                                                     const std::vector<ListedProcess>& procs) {
  std::vector<int32_t> out;
  for (const ListedProcess& p : procs) {
    if (!p.error.empty()) {
      if (goneError(p.error)) {
        log::ERRORF("[funcs][getInfoByProcName] failed: %s\n", p.error.c_str());
        continue;
      }
      // Any other read error gives up the whole entry instead of returning a partial pid list.
      return base::Status::Error(p.error);
    }
    // This also guarantees that args[0] exists below, since matchArgs does not return an empty
    // vector for a filled one.
    if (p.cmdline.empty()) continue;  // kernel threads
    const std::vector<std::string> args = matchArgs(p.cmdline);
    // Checked first so that the argument text is not joined for each process when debug logging is
    // off.
    if (log::Enabled(log::kDebug)) {
      std::string rest;
      for (size_t i = 1; i < args.size(); ++i) rest += (i > 1 ? " " : "") + args[i];
      log::DEBUGF("getInfoByProcName pid:%d, cmdline:%zu args, cmd:%s, arg:[%s]", p.pid,
                  args.size(), args[0].c_str(), rest.c_str());
    }
    // Type 1 needs the whole base name to be equal: "/usr/sbin/nginx" matches "nginx" but not
    // "ngin".
    if (entry.ProcessType == 1) {
      const std::string base = baseName(args[0]);
      log::DEBUG("getInfoByProcName cmd target", base);
      if (base == entry.ProcessName) out.push_back(p.pid);
    } else if (entry.ProcessType == 2 && args.size() > 1) {
      std::string joined;
      for (size_t i = 1; i < args.size(); ++i) joined += (i > 1 ? " " : "") + args[i];
      log::DEBUG("getInfoByProcName arg target", joined);
      if (joined.find(entry.ProcessName) != std::string::npos) out.push_back(p.pid);
    }
  }
  return out;
}

// Adds the samples of one pid under the tag h holds at the call. Each figure fails on its own: a
// missing one is logged and left out, and the others still go out.
void ProcessWatcher::perProcess(const ProcHistoryWithName& h, int32_t pid, int64_t now,
                                double memTotalBytes, std::vector<define::MetricValue>& out) {
  const std::vector<std::string> tags{h.Tag};
  auto add = [&](const define::Metric& m, double v) {
    out.push_back(define::NewMetricValue(m.Name, "gauge", tags, v));
  };
  auto failed = [&](const define::Metric& m, const std::string& err) {
    log::ERRORF("[funcs][ProcessMetricsSafe] collect %s failed, err: %s\n",
                std::string(m.Name).c_str(), err.c_str());
  };
  if (auto fds = reader_.NumFds(pid); fds.ok()) {
    add(define::ProcOpenFile, static_cast<double>(fds.value()));
  } else {
    failed(define::ProcOpenFile, fds.error());
  }
  // One stat read serves the run time and both memory figures; if it fails, all three are logged
  // as failed.
  auto st = reader_.Stat(pid);
  if (st.ok()) {
    if (auto created = reader_.CreateTimeMs(st.value()); created.ok()) {
      // The creation time is in milliseconds and now in seconds. Created at 1,700,000,000,500 and
      // seen at 1,700,000,090 gives 90.
      add(define::ProcETime, static_cast<double>(now - created.value() / 1000));
    } else {
      failed(define::ProcETime, created.error());
    }
  } else {
    failed(define::ProcETime, st.error());
  }
  // This is the refresher's last figure, not a new measurement; a pid not sampled yet has no CPU
  // sample in this pass.
  if (auto cpu = cpu_.getProcessStat(pid); cpu.ok()) {
    add(define::ProcCpuUsage, cpu.value());
  } else {
    failed(define::ProcCpuUsage, cpu.error());
  }
  // The test for a positive total avoids dividing by zero when meminfo could not be read. 512 MiB
  // resident of 8 GiB gives 6.25.
  if (st.ok() && memTotalBytes > 0) {
    add(define::ProcMemUsage,
        static_cast<double>(reader_.RssBytes(st.value())) * 100 / memTotalBytes);
  } else {
    failed(define::ProcMemUsage, st.ok() ? "no MemTotal" : st.error());
  }
  if (st.ok()) {
    add(define::ProcMemRss, static_cast<double>(reader_.RssBytes(st.value())));
  } else {
    failed(define::ProcMemRss, st.error());
  }
  add(define::ProcAlive, 1);
  // The gauge is labelled with the real pid even while the sample tag says -1.
  gauges_.process_alive.WithLabels({h.Name, std::to_string(pid)}).Set(1);
}

Items ProcessWatcher::ProcessMetricsSafe(const std::vector<MonitorProcess>& watched) {
  std::vector<define::MetricValue> out;
  log::INFO("[ProcessMetricsSafe] start");
  // Nothing watched, the usual case: no process table to read.
  if (watched.empty()) {
    log::INFO("[ProcessMetricsSafe] end");
    return out;
  }
  // If the list cannot be read, the pass ends without samples, so no entry is reported as dead by
  // mistake.
  auto procs = ListProcesses(reader_);
  if (!procs.ok()) {
    log::ERRORF("[ProcessMetricsSafe] get all process info failed, err: %s", procs.error().c_str());
    return out;
  }
  log::INFO("MonitorProcesses", watched.size(), "entries");
  // MemTotal once per pass for every memory percentage.
  double memTotalBytes = 0;
  // MemTotal is in kB. On failure the total stays 0, which costs the memory percentages and
  // nothing else.
  if (auto mem = sys::MemInfo(reader_.root()); mem.ok()) {
    memTotalBytes = static_cast<double>(mem->MemTotal) * 1024;
  }
  for (const MonitorProcess& entry : watched) {
    log::INFO("monitorProcess", "{ProcessName:" + entry.ProcessName +
                                    " ProcessType:" + std::to_string(entry.ProcessType) + "}");
    // A working copy: changes to its plain fields last only if Store is reached below.
    ProcHistoryWithName h = histories_.getProcRecordByName(entry);
    auto pids = getInfoByProcName(entry, procs.value());
    if (!pids.ok()) {
      log::ERRORF("[funcs][getInfoByProcName] failed: %s\n", pids.error().c_str());
      continue;
    }
    // Leaving here without Store means that a new entry with no process yet is still new when its
    // first pids appear, so those count as its baseline. It also keeps 0 == 0 from passing the
    // recovery test below.
    if (pids->empty()) {
      out.push_back(define::NewMetricValue(define::ProcAlive.Name, "gauge", {h.Tag}, 0));
      gauges_.process_alive.WithLabels({entry.ProcessName, ""}).Set(0);
      log::INFOF("[funcs][ProcessMetricsSafe] get process bytes empty: %s\n",
                 entry.ProcessName.c_str());
      continue;
    }
    out.push_back(define::NewMetricValue(define::ProcAlive.Name, "gauge", {h.Tag}, 1));
    int counter = 0;
    // Read once per entry, so its pids share the same time for run times and for the sleep tag.
    const int64_t now = histories_.clock().NowUnix();
    for (int32_t pid : *pids) {
      // Must run before perProcess, which uses the tag this call writes; in the other order the
      // samples would carry the previous pid's tag.
      h.setProcRecord(counter, pid, now);
      perProcess(h, pid, now, memTotalBytes, out);
    }
    // In the normal state counter stays 0 and cannot equal a non-empty list. Asleep, the entry
    // recovers when all pids of the pass were already known: with 101, 102 and 103, a new 103
    // gives 2 of 3 and it sleeps on, but 103 is now recorded, so an unchanged next pass gives 3 of
    // 3.
    if (counter == static_cast<int>(pids->size())) {
      h.status = true;
      // Without this reset the next load would find the count still above the threshold and put
      // the entry back to sleep.
      h.newThreadNum = 0;
      log::INFOF(
          "[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: %s, stable proc "
          "num %d, sleep %lld\n",
          h.Name.c_str(), counter, static_cast<long long>(h.sleepTime));
    }
    // Comes after the recovery step so that its result is kept, and restarts the eight hours the
    // history lives.
    histories_.Store(h);
  }
  log::INFO("[ProcessMetricsSafe] end");
  return out;
}

}  // namespace agent::funcs
