// The profiling routes, read from /proc/self and the allocator.
#include "http/pprof.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "http/answer.h"
#include "sys/process.h"

namespace agent::http {
namespace {

// Written by hand, so a profiling route added to or removed from RegisterProfiling needs its line
// changed here too.
constexpr char kIndex[] =
    "/debug/pprof/\n"
    "\n"
    "cmdline  the command line of the agent, arguments separated by NUL bytes\n"
    "heap     allocator figures and the memory lines of /proc/self/status\n"
    "profile  CPU seconds by thread over ?seconds=N (default 30, at most 300)\n"
    "tasks    every thread of the agent with its state\n";

// Reads to the end of the stream instead of asking for a size, since files under /proc report a
// size of 0. A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ThreadRow {
  std::string tid;
  sys::PidStat stat;
};

std::vector<ThreadRow> threads(const base::Root& root) {
  std::vector<ThreadRow> out;
  std::error_code ec;
  // With ec, a directory that cannot be opened yields no entries instead of throwing, and the
  // table comes out empty.
  for (const auto& e : std::filesystem::directory_iterator(root.Proc("self/task"), ec)) {
    const std::string tid = e.path().filename().string();
    auto st = sys::ParsePidStat(readFile(e.path().string() + "/stat"));
    // A thread can end between the listing and this read; a stat text that does not parse drops
    // that row and keeps the others.
    if (st.ok()) out.push_back({tid, st.value()});
  }
  // Thread ids are compared as numbers, because as text "1000" would sort before "999".
  std::sort(out.begin(), out.end(), [](const ThreadRow& a, const ThreadRow& b) {
    return std::stoll(a.tid) < std::stoll(b.tid);
  });
  return out;
}

// Converts kernel clock ticks to seconds: at 100 ticks per second, 250 ticks are 2.5.
double seconds(uint64_t ticks) {
  return static_cast<double>(ticks) / static_cast<double>(sys::ClockTicks());
}

// CPU seconds by thread over a window: the difference of two readings of the thread table.
std::string cpuProfile(const base::Root& root, int64_t windowSeconds) {
  std::map<std::string, uint64_t> before;
  for (const auto& t : threads(root)) before[t.tid] = t.stat.Utime + t.stat.Stime;
  // Holds the calling thread for the whole window, which is why the route runs on the worker pool
  // and not on the event loop. Each running profile occupies one worker until it ends.
  std::this_thread::sleep_for(std::chrono::seconds(windowSeconds));
  std::string out = "CPU seconds by thread over " + std::to_string(windowSeconds) + " s\n" +
                    "tid\tname\tcpu_seconds\tpercent\n";
  // Rows come from the second reading. A thread that ended during the window is missing along with
  // its CPU time, and one that started in it counts from 0.
  for (const auto& t : threads(root)) {
    const uint64_t now = t.stat.Utime + t.stat.Stime;
    const uint64_t was = before.count(t.tid) ? before[t.tid] : 0;
    // The counters are unsigned, so a smaller second value, as when a thread id is reused, would
    // wrap to a huge number; it is counted as 0 instead.
    const double used = seconds(now >= was ? now - was : 0);
    char line[256];
    // The percentage is of one CPU, not of the whole machine: 15 s used in a 30 s window prints
    // 50.0. snprintf cuts a row that would exceed the buffer.
    std::snprintf(line, sizeof line, "%s\t%s\t%.2f\t%.1f\n", t.tid.c_str(), t.stat.Name.c_str(),
                  used, windowSeconds > 0 ? 100 * used / static_cast<double>(windowSeconds) : 0);
    out += line;
  }
  return out;
}

// Wraps h so that it answers 403 to callers that are not root on this host.
Handler rootOnly(const CallerRules& callers, Handler h) {
  // callers is captured by reference, so the CallerRules object must outlive each router holding
  // this handler. The check runs on every request, before h does any work.
  return [&callers, h = std::move(h)](const Request& req, Response& res) {
    if (!IsRootCaller(req.conn, callers)) return AnswerText(res, 403, "403 forbidden");
    h(req, res);
  };
}

}  // namespace

// CPU time here is the total since each thread began, unlike cpuProfile, which reports the
// difference over a window.
std::string ThreadTable(const base::Root& root) {
  std::string out = "tid\tname\tstate\tcpu_seconds\n";
  for (const auto& t : threads(root)) {
    char line[256];
    std::snprintf(line, sizeof line, "%s\t%s\t%c\t%.2f\n", t.tid.c_str(), t.stat.Name.c_str(),
                  t.stat.State, seconds(t.stat.Utime + t.stat.Stime));
    out += line;
  }
  return out;
}

std::string HeapText(const base::Root& root) {
  const struct mallinfo2 mi = ::mallinfo2();
  char buf[512];
  // Seven figures of at most 20 digits each, plus the labels, stay well below the 512 bytes of
  // buf.
  std::snprintf(buf, sizeof buf,
                "# allocator\n"
                "arena %zu\nordblks %zu\nhblks %zu\nhblkhd %zu\nuordblks %zu\nfordblks %zu\n"
                "keepcost %zu\n"
                "# /proc/self/status\n",
                mi.arena, mi.ordblks, mi.hblks, mi.hblkhd, mi.uordblks, mi.fordblks, mi.keepcost);
  std::string out = buf;
  std::istringstream status(readFile(root.Proc("self/status")));
  for (std::string line; std::getline(status, line);) {
    // rfind with position 0 is a prefix test: it keeps lines such as VmRSS, RssAnon and Threads
    // and passes over the rest.
    if (line.rfind("Vm", 0) == 0 || line.rfind("Rss", 0) == 0 || line.rfind("Threads", 0) == 0) {
      out += line + "\n";
    }
  }
  return out;
}

// root is copied into the handlers that need it, but callers is only referenced and must stay
// alive as long as they do.
void RegisterProfiling(Router& r, const CallerRules& callers, base::Root root) {
  r.Get("/debug/pprof",
        rootOnly(callers,
                 [](const Request&, Response& res) {
                   res.status = 301;
                   res.headers.emplace_back("Location", "/debug/pprof/");
                 }),
        Runs::kOnPool);
  r.Get("/debug/pprof/",
        rootOnly(callers, [](const Request&, Response& res) { AnswerText(res, 200, kIndex); }),
        Runs::kOnPool);
  r.Get("/debug/pprof/cmdline",
        rootOnly(callers,
                 [root](const Request&, Response& res) {
                   AnswerText(res, 200, readFile(root.Proc("self/cmdline")));
                 }),
        Runs::kOnPool);
  r.Get("/debug/pprof/tasks",
        rootOnly(callers, [root](const Request&,
                                 Response& res) { AnswerText(res, 200, ThreadTable(root)); }),
        Runs::kOnPool);
  r.Get("/debug/pprof/heap",
        rootOnly(callers,
                 [root](const Request&, Response& res) { AnswerText(res, 200, HeapText(root)); }),
        Runs::kOnPool);
  r.Get("/debug/pprof/profile",
        rootOnly(callers,
                 [root](const Request& req, Response& res) {
                   int64_t window = 30;
                   // HasParam separates a missing parameter, which keeps the default of 30, from
                   // an empty "?seconds=", which is answered with 400.
                   if (req.HasParam("seconds")) {
                     char* end = nullptr;
                     const std::string text = req.Param("seconds");
                     const long long v = std::strtoll(text.c_str(), &end, 10);
                     // The whole text must be a number: "10s" stops at "s" and is refused. An
                     // overflowing number is clamped by strtoll to the largest long long and so
                     // fails the 300 limit.
                     if (text.empty() || *end != '\0' || v <= 0 || v > 300) {
                       return AnswerText(res, 400, "bad seconds: want 1 to 300");
                     }
                     window = v;
                   }
                   AnswerText(res, 200, cpuProfile(root, window));
                 }),
        Runs::kOnPool);
}

}  // namespace agent::http
