// fleet-sim: N agents' delivery paths against one simulated transfer service through an outage.
// Writes each simulated second to <out>/seconds.csv, a plot of offered load against capacity to
// <out>/load.png (when gnuplot is installed) and prints the summary (one JSON line with --json).
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <string>
#include <string_view>
#include <thread>

#include "fleet.h"
#include "log/log.h"

namespace fs = std::filesystem;
using agent::fleet_sim::FleetOptions;

namespace {

// The defaults named in this text are set in FleetOptions or further down in main, so a change
// there has to be made here too.
constexpr char kUsage[] =
    "usage: fleet-sim --agents N --outage-s T [options]\n"
    "  --capacity-rps R     requests per second the transfer service accepts (default: 2 x the\n"
    "                       steady load)\n"
    "  --capacity-sps S     samples per second it accepts (default: 2 x the steady load)\n"
    "  --json               print only the summary line\n"
    "  --out DIR            seconds.csv, load.png, the log and the spools (default\n"
    "                       /tmp/fleet-sim-N-T)\n"
    "  --steady-s S         seconds before the outage (default 120)\n"
    "  --samples-per-pass K samples each agent collects a second (default 34)\n"
    "  --short-samples      samples without a name: 40-byte spool lines instead of 55, for big\n"
    "                       runs on a small disk\n"
    "  --frequency F        package.frequency, seconds (default 10)\n"
    "  --splittime S        resend.splittime, seconds (default 60)\n"
    "  --no-spool           resend.enabled false\n"
    "  --resend-rate R      each resender sends at most R records a second (default: no bound)\n"
    "  --outage-hangs       calls hang until the 10 s time-out instead of being refused\n"
    "  --instances K        the service as K instances sharing the capacity (default 1)\n"
    "  --leave              instead of an outage of all, one instance leaves for good: its agents\n"
    "                       are refused for --outage-s seconds, then move to the others\n"
    "  --spool-every S      walk the spools every S simulated seconds (default 5)\n"
    "  --max-after-s S      give up S seconds after the outage (default 7200)\n"
    "  --keep-spools        leave the spool directories in place\n"
    "  --seed X             random seed (default 1)\n"
    "  --shards K           run the fleet in K shares on K threads, each with its share of the\n"
    "                       agents and of the capacity (default: one per 1,000 agents, at most\n"
    "                       one per core)\n";

// Bad input ends here with exit status 2 and the text on stderr, while --help prints it to stdout
// and returns 0. Since this never returns, number() and the value lambda need no error path after
// calling it.
[[noreturn]] void usage(const std::string& complaint) {
  if (!complaint.empty()) std::fprintf(stderr, "fleet-sim: %s\n", complaint.c_str());
  std::fputs(kUsage, stderr);
  std::exit(2);
}

// The whole text must parse as a T. For size_t, "12x" stops at the x, so end falls short of the
// text's end; "-1", an empty text and a value too big for T give an error. All of these end in
// usage(), so the caller only sees a complete number.
template <typename T>
T number(std::string_view flag, const char* text) {
  T v{};
  std::string_view s(text);
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (err != std::errc() || end != s.data() + s.size()) {
    usage(std::string(flag) + " takes a number, not \"" + text + "\"");
  }
  return v;
}

// The plot: offered and accepted requests per second against the capacity, and the fleet's
// spool on a second axis.
void plot(const std::string& out, const agent::fleet_sim::Summary& s) {
  if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "fleet-sim: no gnuplot on PATH, no plot\n");
    return;
  }
  const std::string script = out + "/load.gp";
  std::ofstream gp(script);
  // Columns 2, 4 and 8 are offered_rps, accepted_rps and spool_bytes_last_walk in the CSV header
  // that main writes, so reordering that header means changing them here. "every ::1" skips the
  // header row, and dividing by 1048576 turns bytes into MiB.
  gp << "set terminal pngcairo size 1200,600\n"
     << "set output '" << out << "/load.png'\n"
     << "set datafile separator ','\n"
     << std::fixed << std::setprecision(2) << "set title '" << s.agents << " agents, outage "
     << s.outageSeconds << " s: peak " << s.peakRatio << "x steady, drain " << s.drainSeconds
     << " s, lost " << s.lost << "'\n"
     << "set xlabel 'simulated seconds'\nset ylabel 'requests per second'\n"
     << "set y2label 'spool, MiB (fleet)'\nset y2tics\nset key top left\n"
     << "plot '" << out << "/seconds.csv' every ::1 using 1:2 with lines title 'offered', \\\n"
     << "  '' every ::1 using 1:4 with lines title 'accepted', \\\n"
     << "  " << s.capacityRps << " with lines dashtype 2 title 'capacity', \\\n"
     << "  '' every ::1 using 1:($8 / 1048576) axes x1y2 with lines title 'spool'\n";
  // gnuplot opens the script by name, so the buffered text has to be written out before it starts.
  gp.close();
  const std::string cmd = "gnuplot '" + script + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "fleet-sim: gnuplot failed\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Thousands of agents allocate and free batches of a thousand samples all the time: keep the
  // freed memory in the heap instead of mapping and faulting it in again for every batch.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  FleetOptions o;
  bool json = false, keep = false, haveAgents = false, haveOutage = false, haveShards = false;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Takes the word after the flag and moves i onto it, so the loop's own ++i then steps to the
    // next flag. The word is taken as it is, even if it starts with dashes.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--agents") {
      o.agents = number<size_t>(a, value());
      haveAgents = true;
    } else if (a == "--outage-s") {
      o.outageSeconds = number<int64_t>(a, value());
      haveOutage = true;
    } else if (a == "--capacity-rps") {
      o.capacityRps = number<double>(a, value());
    } else if (a == "--capacity-sps") {
      o.capacitySps = number<double>(a, value());
    } else if (a == "--json") {
      json = true;
    } else if (a == "--out") {
      out = value();
    } else if (a == "--steady-s") {
      o.steadySeconds = number<int64_t>(a, value());
    } else if (a == "--samples-per-pass") {
      o.samplesPerPass = number<int64_t>(a, value());
    } else if (a == "--frequency") {
      o.packageFrequency = number<int64_t>(a, value());
    } else if (a == "--splittime") {
      o.splitTime = number<int64_t>(a, value());
    } else if (a == "--resend-rate") {
      o.resendRate = number<double>(a, value());
    } else if (a == "--short-samples") {
      o.metric.clear();
    } else if (a == "--no-spool") {
      o.spool = false;
    } else if (a == "--instances") {
      o.instances = number<size_t>(a, value());
    } else if (a == "--leave") {
      o.leave = true;
    } else if (a == "--outage-hangs") {
      o.outageRefuses = false;
    } else if (a == "--spool-every") {
      o.spoolEvery = number<int64_t>(a, value());
    } else if (a == "--max-after-s") {
      o.maxAfterSeconds = number<int64_t>(a, value());
    } else if (a == "--keep-spools") {
      keep = true;
    } else if (a == "--shards") {
      o.shards = number<size_t>(a, value());
      haveShards = true;
    } else if (a == "--seed") {
      o.seed = number<uint64_t>(a, value());
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      usage("unknown argument " + std::string(a));
    }
  }
  // Zero is a valid outage length, so whether a flag was given is tracked apart from its value.
  if (!haveAgents || !haveOutage) usage("--agents and --outage-s are required");
  // Ranges are checked after the loop, so the order of the flags on the command line makes no
  // difference.
  if (o.agents < 1 || o.agents > 1'000'000) usage("--agents: 1 to 1000000");
  if (o.outageSeconds < 0 || o.steadySeconds < 30 || o.samplesPerPass < 1 ||
      o.packageFrequency < 1 || o.splitTime < 1 || o.spoolEvery < 1 || o.maxAfterSeconds < 1) {
    usage("--outage-s is at least 0, --steady-s at least 30, the others at least 1");
  }
  if (o.instances < 1 || o.instances > 1000) usage("--instances: 1 to 1000");
  if (o.leave && o.instances < 2) usage("--leave needs --instances 2 or more");
  if (!haveShards) {
    // hardware_concurrency() may return 0; the max keeps clamp's upper bound from falling below
    // its lower one. On 8 cores, 500 agents give 0, raised to 1 shard; 2,500 give 2; 20,000 give
    // 20, cut to 8.
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    o.shards = std::clamp<size_t>(o.agents / 1000, 1, cores);
  }
  // Applies to the computed count as well as a given one; with more shards than agents, some share
  // would have no agent.
  if (o.shards < 1 || o.shards > o.agents) usage("--shards: 1 to the number of agents");
  if (out.empty()) {
    out = "/tmp/fleet-sim-" + std::to_string(o.agents) + "-" + std::to_string(o.outageSeconds);
  }
  fs::create_directories(out);
  // canonical() fails on a path that does not exist, so the directory is created first. It also
  // resolves links and relative parts, so the check below sees the final path.
  out = fs::canonical(out).string();
  // plot() puts this path between single quotes in both the gnuplot script and a shell command,
  // where a quote or a line break would end the string early.
  if (out.find_first_of("'\\\n") != std::string::npos) usage("--out: no quotes in the path");
  o.dir = out + "/spool";

  // The agents' own start lines go to a file; this program's output keeps standard output.
  const int report = ::dup(STDOUT_FILENO);
  const int agentsOut =
      ::open((out + "/agents.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (report < 0 || agentsOut < 0 || ::dup2(agentsOut, STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "fleet-sim: cannot redirect standard output: %s\n", std::strerror(errno));
    return 1;
  }
  ::close(agentsOut);
  FILE* rep = ::fdopen(report, "w");
  agent::log::InitLogger(out + "/log", "fleet", ".log", 50, "ERROR");

  std::ofstream csv(out + "/seconds.csv");
  csv << "t,offered_rps,offered_sps,accepted_rps,accepted_sps,refused_rps,refused_sps,"
         "spool_bytes_last_walk\n";
  int64_t lastReport = 0, spoolBytes = 0;
  const auto s = agent::fleet_sim::RunFleet(o, [&](const agent::fleet_sim::SecondRow& r) {
    // A negative r.spoolBytes leaves the last figure in place: rows with 4096, -1 and -1 write
    // 4096 three times, and rows before the first figure write 0.
    csv << r.t << ',' << r.counts.offeredRequests << ',' << r.counts.offeredSamples << ','
        << r.counts.acceptedRequests << ',' << r.counts.acceptedSamples << ','
        << r.counts.refusedRequests << ',' << r.counts.refusedSamples << ','
        << (r.spoolBytes >= 0 ? (spoolBytes = r.spoolBytes) : spoolBytes) << '\n';
    // Progress goes to stderr once at least 300 simulated seconds have passed since the last
    // message, so it never mixes with the report.
    if (!json && r.t - lastReport >= 300) {
      lastReport = r.t;
      std::fprintf(stderr, "fleet-sim: %lld simulated seconds\n", static_cast<long long>(r.t));
    }
  });
  // gnuplot reads this file in plot(), and _Exit at the end runs no destructors, so the rows have
  // to be flushed here.
  csv.close();
  agent::log::Flush();
  if (!keep) {
    // With an error_code, a failed removal does not throw, and the plot and summary still follow.
    std::error_code ec;
    fs::remove_all(o.dir, ec);
  }
  // Descriptor 1 still points at agents.out, so whatever gnuplot prints to its standard output
  // stays out of the report.
  plot(out, s);
  const std::string line = agent::fleet_sim::SummaryJson(s);
  if (!json) {
    std::fprintf(rep,
                 "agents %zu, outage %lld s: steady %.1f req/s, peak %.1f req/s (%.2fx; one "
                 "second: %.0f), drain %lld s, produced %llu, lost %llu, sent twice %llu\n"
                 "per second: %s/seconds.csv\n",
                 s.agents, static_cast<long long>(s.outageSeconds), s.steadyRps, s.peakRps,
                 s.peakRatio, s.peakSecondRps, static_cast<long long>(s.drainSeconds),
                 static_cast<unsigned long long>(s.produced),
                 static_cast<unsigned long long>(s.lost),
                 static_cast<unsigned long long>(s.duplicates), out.c_str());
  }
  // The JSON line is printed in both modes and comes last, so a script can take the final line
  // either way.
  std::fprintf(rep, "%s\n", line.c_str());
  // _Exit need not flush stdio buffers, so without this the report could be lost.
  std::fflush(rep);
  // The simulated agents are never taken down (their work runs only on the driver).
  std::_Exit(0);
}
