// The API routes over real listeners on loopback (ip 127.0.0.2 and 127.0.0.1): the route list,
// version, configuration, catalogue, cache views, statistics, reload, 404s, the debug setters,
// the profiling routes and the loopback rule, and the failure-catching middleware.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>

#include "api_fixture.h"
#include "config/load.h"
#include "http/answer.h"
#include "http/server.h"
#include "support/files.h"

namespace agent::http::testing {
namespace {

using agent::testing::LoggedBy;

TEST_F(ApiTest, RouteListInKeyOrderWithTextsUnescaped) {
  Serve();
  // The result is empty when the request itself failed, so the assert has to come before the first
  // r-> access, here and in the tests below.
  auto r = Host().Get("/api");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), kJsonType);
  // Comparing whole vectors checks names, number and order together: a new route has to be added
  // here at its sorted place.
  EXPECT_EQ(KeysOf(r->body), (std::vector<std::string>{
                                 "/api/cache", "/api/collect", "/api/config", "/api/metrics",
                                 "/api/reload", "/api/stats", "/api/update", "/api/upload",
                                 "/api/version", "/debug/pprof", "/debug/transfer", "/debug/zk"}));
  // The raw string needs the delimiter x because the text itself contains a closing parenthesis
  // followed by a quote, which would end a plain R"(...)" early.
  EXPECT_NE(r->body.find(R"x("/api/upload":"上传监控数据(新)")x"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(R"("/debug/pprof":"pprof性能检测")"), std::string::npos);
  // Both listeners serve the one route table.
  auto l = Loopback().Get("/api");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->body, r->body);
}

TEST_F(ApiTest, VersionHasExactlyThreeKeys) {
  Serve();
  auto r = Host().Get("/api/version");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(KeysOf(r->body), (std::vector<std::string>{"commitNo", "status", "version"}));
  // FullMatch covers the whole body, so extra spaces, another key order or a commit id that is not
  // 40 lower-case hex digits fail. The version number is fixed here and must move with the
  // agent's.
  EXPECT_TRUE(RE2::FullMatch(
      r->body, R"(\{"commitNo":"[0-9a-f]{40}","status":"running","version":"2\.4\.2"\})"))
      << r->body;
}

TEST_F(ApiTest, ConfigWithTokenMaskedAndCatalogue) {
  Serve();
  auto r = Host().Get("/api/config");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), kJsonType);
  // The token is searched for in the whole body, not just under its own key, so a copy leaking
  // through another field fails too.
  EXPECT_EQ(r->body.find(kToken), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(R"("ip":"127.0.0.2")"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(R"("token":"******")"), std::string::npos) << r->body;

  auto c = Host().Get("/api/collect");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 200);
  // The simdjson elements below point into memory owned by the parser, which therefore has to
  // outlive them and must not parse again while they are in use.
  simdjson::dom::parser p;
  simdjson::dom::object groups;
  ASSERT_FALSE(p.parse(c->body).get_object().get(groups)) << c->body;
  // Starting from the empty string, the strict comparison demands ascending group names and also
  // refuses a name that occurs twice.
  std::string prev;
  size_t entries = 0;
  for (auto g : groups) {
    EXPECT_LT(prev, std::string(g.key));
    prev = std::string(g.key);
    simdjson::dom::array items;
    if (g.value.get_array().get(items)) continue;  // an empty group is null
    for (auto item : items) {
      // minify turns the element back into text so that KeysOf can check its keys in order.
      EXPECT_EQ(KeysOf(std::string(simdjson::minify(item))),
                (std::vector<std::string>{"Name", "NameCHN", "Annotation"}));
      ++entries;
    }
  }
  // Without this count a catalogue made only of empty groups would pass the loop unchecked.
  EXPECT_GT(entries, 10u);
  EXPECT_NE(c->body.find("cpu使用率"), std::string::npos);
}

TEST_F(ApiTest, UnknownRoutesAndMethodsGet404) {
  Serve();
  // A known path under the wrong method gets the same 404 as an unknown one, not a 405:
  // /api/update is in the route list, yet GET on it is not found.
  const struct {
    const char* method;
    const char* path;
  } cases[] = {{"POST", "/api/config"},         {"GET", "/api/nothing"},
               {"GET", "/api/update"},          {"POST", "/api/version"},
               {"GET", "/debug/pprof/block"},   {"GET", "/debug/pprof/mutex"},
               {"GET", "/debug/pprof/trace"},   {"GET", "/debug/pprof/symbol"},
               {"POST", "/debug/pprof/symbol"}, {"GET", "/debug/pprof/threadcreate"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto cli = Host();
    auto r = std::string(c.method) == "GET" ? cli.Get(c.path) : cli.Post(c.path, "", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found");
    EXPECT_EQ(r->get_header_value("Content-Type"), kTextType);
  }
}

TEST_F(ApiTest, CacheViews) {
  funcs::CpuHistory cpu;
  ASSERT_TRUE(funcs::UpdateCpuStat(cpu).ok());
  funcs::DiskHistory disk;
  sys::DiskStats d;
  d.Device = "sda";
  d.ReadRequests = 5;
  disk.Push({d});
  // env_ is given the addresses of the two local histories, so the handlers read these very
  // objects and both have to stay alive while requests are answered.
  env_.cpu = &cpu;
  env_.disk = &disk;
  Serve();
  // A missing, empty or unknown type is still status 200, with a JSON string as the answer. Type
  // names are case-sensitive, so Disk is unknown while disk works.
  const struct {
    const char* target;
    std::string want;  // a prefix of the answer
  } cases[] = {
      {"/api/cache", R"("No this Map")"},
      {"/api/cache?type=Disk", R"("No this Map")"},
      {"/api/cache?type=", R"("No this Map")"},
      {"/api/cache?type=disk", R"({"sda":[{"Major":0,"Minor":0,"Device":"sda","ReadRequests":5,)"},
      {"/api/cache?type=proc", R"([{"Cpus":{"cpu":{"User":)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Host().Get(c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), kJsonType);
    // Just the start is compared, since the CPU figures that follow come from the running machine.
    EXPECT_EQ(r->body.substr(0, c.want.size()), c.want) << r->body;
  }
  auto proc = Host().Get("/api/cache?type=proc");
  ASSERT_TRUE(proc);
  // The snapshot taken stands first, and the slot not yet filled is written as null after it.
  EXPECT_TRUE(proc->body.ends_with(",null]")) << "one snapshot taken: " << proc->body;
  auto dsk = Host().Get("/api/cache?type=disk");
  EXPECT_TRUE(dsk->body.ends_with("},null]}")) << dsk->body;
}

TEST_F(ApiTest, StatsRouteInGroupOrder) {
  Serve();
  auto r = Host().Get("/api/stats");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), kJsonType);
  EXPECT_EQ(KeysOf(r->body),
            (std::vector<std::string>{"buildin", "data", "hbsconninfo", "plugin", "proc",
                                      "thirdpart", "transfer", "transferconninfo"}));
  // This process's own lines are there: its threads include the listeners' pools.
  EXPECT_NE(r->body.find("tolvik3.collect.threadNum{module=agent"), std::string::npos);
  EXPECT_NE(r->body.find("tolvik3.collect.startTime{module=agent"), std::string::npos);
}

TEST_F(ApiTest, ReloadGoodAndBrokenFile) {
  Serve();
  testsupport::TempDir dir("reload");
  const std::string path = (dir / "cfg.json").string();
  const std::string logDir = agent::testing::LogDirEnvironment::dir()->path().string();
  // The ip is the one part that varies, so config::Get()->Ip tells which version of the file was
  // loaded last.
  auto cfgText = [&](const std::string& ip) {
    return R"({"ip": ")" + ip + R"(", "log": {"logdir": ")" + logDir +
           R"(", "logprefix": "agent", "logsuffix": ".log", "loglevel": "INFO"},)" +
           R"( "http": {"enabled": true, "listen_port": )" + std::to_string(port_) + "}}";
  };
  // The temporary stream is flushed and closed at the end of this statement, so the text is
  // complete on disk before it is loaded.
  std::ofstream(path) << cfgText("127.0.0.2");
  // This load comes first because the reload request names no file: the route reads again the path
  // loaded here.
  ASSERT_TRUE(config::TryLoadConfig(path, false).ok());

  std::ofstream(path) << cfgText("127.0.0.7");
  // A failing ASSERT_TRUE leaves just the lambda, and the checks after LoggedBy still run.
  std::string logged = LoggedBy([&] {
    auto r = Host().Get("/api/reload");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->get_header_value("Content-Type"), kTextType);
  });
  EXPECT_EQ(config::Get()->Ip, "127.0.0.7");
  EXPECT_NE(logged.find("[http][router] reload config,set the loglevel to INFO"), std::string::npos)
      << logged;

  // A broken file and a missing one: 500 with the reason, the running configuration stays and
  // the agent answers on.
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing" : "broken");
    if (missing) {
      std::filesystem::remove(path);
    } else {
      std::ofstream(path) << R"({"ip": "127.0.0.9", "log": )";
    }
    auto r = Host().Get("/api/reload");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->get_header_value("Content-Type"), kTextType);
    EXPECT_NE(r->body.find("[config][LoadConfig]"), std::string::npos) << r->body;
    EXPECT_EQ(config::Get()->Ip, "127.0.0.7");
    auto v = Host().Get("/api/version");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->status, 200);
  }
  // The reload set the level to INFO; without this line later tests in the same process would
  // start with that level.
  log::SetLogLevel("DEBUG");
}

TEST_F(ApiTest, DebugSettersFromLoopback) {
  Serve();
  auto r = Loopback().Get("/debug/transfer?addr=/other/transfer");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"("/other/transfer")");
  EXPECT_EQ(r->get_header_value("Content-Type"), kJsonType);
  EXPECT_EQ(config::Get()->Transfer.Ns, "/other/transfer");
  // The new value has to show in three places: the setter's answer, the running configuration and
  // the configuration route.
  auto cfg = Loopback().Get("/api/config");
  EXPECT_NE(cfg->body.find("/other/transfer"), std::string::npos);

  // Reached through the host listener by a loopback caller it works the same.
  auto z = Host().Get("/debug/zk?addr=127.0.0.1:2181,127.0.0.1:2182");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->body, R"("127.0.0.1:2181,127.0.0.1:2182")");
  EXPECT_EQ(config::Get()->Zk, "127.0.0.1:2181,127.0.0.1:2182");
  // Without "addr" zk is emptied.
  auto empty = Loopback().Get("/debug/zk");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, R"("")");
  EXPECT_EQ(config::Get()->Zk, "");
}

TEST_F(ApiTest, ProfilingRoutesFromLoopback) {
  Serve();
  auto index = Loopback().Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  for (const char* route : {"cmdline", "heap", "profile", "tasks"}) {
    EXPECT_NE(index->body.find(route), std::string::npos) << route;
  }
  auto bare = Loopback().Get("/debug/pprof");
  ASSERT_TRUE(bare);
  // This needs a client that does not follow redirects, or the index page's 200 would hide the
  // 301.
  EXPECT_EQ(bare->status, 301);
  EXPECT_EQ(bare->get_header_value("Location"), "/debug/pprof/");

  auto cmdline = Loopback().Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  // The text is the name of the test program, so renaming the binary breaks this check.
  EXPECT_NE(cmdline->body.find("http_api_test"), std::string::npos) << cmdline->body;

  auto tasks = Loopback().Get("/debug/pprof/tasks");
  ASSERT_TRUE(tasks);
  const auto lines = testsupport::SplitLines(tasks->body);
  // An assert rather than an expectation, because lines[0] and lines[1] are read next.
  ASSERT_GT(lines.size(), 3u);
  EXPECT_EQ(lines[0], "tid\tname\tstate\tcpu_seconds");
  // A row such as "1234", "agent", "S", "0.05", joined by tabs, matches: the state is one letter
  // and the seconds have two decimals.
  EXPECT_TRUE(RE2::FullMatch(lines[1], R"(\d+\t[^\t]+\t[A-Za-z]\t\d+\.\d\d)")) << lines[1];

  auto heap = Loopback().Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  EXPECT_NE(heap->body.find("uordblks "), std::string::npos);
  EXPECT_NE(heap->body.find("VmRSS:"), std::string::npos) << heap->body;

  // The profile is measured over the requested time, so this request takes about a second.
  auto profile = Loopback().Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->status, 200);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(profile->body.rfind("CPU seconds by thread over 1 s\n", 0), 0u) << profile->body;
  // Values out of range, not numeric or empty are refused with 400, not clamped or replaced by a
  // default.
  for (const char* bad : {"0", "301", "x", ""}) {
    auto r = Loopback().Get(std::string("/debug/pprof/profile?seconds=") + bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
  }
}

// The rule as the routes apply it: the owner of the caller's socket is injected, the network
// stays loopback. Only a root program other than the agent may change settings or profile.
TEST_F(ApiTest, SettingsAndProfilingAnswerRootOnly) {
  // The lambdas below read owner and own by reference at each request, so one running server
  // covers all the callers. They change only between requests, as each client call waits for its
  // answer.
  std::optional<SocketOwner> owner;
  bool own = false;
  env_.callers.owner = [&](const Conn&) { return owner; };
  env_.callers.ownSocket = [&](uint64_t) { return own; };
  env_.callers.selfUid = 0;
  Serve();
  const struct {
    const char* name;
    std::optional<SocketOwner> owner;
    bool own;
    int status;
  } callers[] = {{"root program", SocketOwner{0, 7}, false, 200},
                 {"no owner found", std::nullopt, false, 403},
                 {"another user", SocketOwner{65534, 7}, false, 403},
                 {"the agent itself", SocketOwner{0, 7}, true, 403}};
  for (const auto& c : callers) {
    SCOPED_TRACE(c.name);
    owner = c.owner;
    own = c.own;
    // Reset for each caller: the root program comes first and its permitted calls overwrite both
    // settings, which would make the later checks for unchanged values fail.
    config::Update([](config::GlobalConfig& cfg) {
      cfg.Zk = "127.0.0.1:2181";
      cfg.Transfer.Ns = "/it/transfer";
    });
    for (const char* route :
         {"/debug/zk?addr=10.9.9.9:2181", "/debug/transfer?addr=/evil", "/debug/pprof/",
          "/debug/pprof/cmdline", "/debug/pprof/heap", "/debug/pprof/tasks", "/api/reload"}) {
      // The host listener is itself on a loopback address, so the address rule is met and the
      // injected owner alone decides.
      auto r = Host().Get(route);
      ASSERT_TRUE(r);
      // A reload of this test's configuration file may fail on its own: only its refusal counts.
      if (std::string(route) == "/api/reload") {
        // Both sides are tested for being 403: for root a 200 or a 500 passes, for the others
        // nothing but 403 does.
        EXPECT_EQ(r->status == 403, c.status == 403) << r->status;
      } else {
        EXPECT_EQ(r->status, c.status) << route;
      }
    }
    if (c.status == 403) {
      EXPECT_EQ(config::Get()->Zk, "127.0.0.1:2181");
      EXPECT_EQ(config::Get()->Transfer.Ns, "/it/transfer");
    }
    // The other routes serve everyone.
    auto v = Host().Get("/api/version");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->status, 200);
  }
}

TEST_F(ApiTest, HandlerFailureAnswers500AndServingGoesOn) {
  // This test starts its own listener with its own routes instead of calling Serve(), which leaves
  // port_ free for it.
  Served s("127.0.0.1", port_, [](Router& r) {
    r.Get("/boom", [](const Request&, Response& res) {
      // The answer is filled in before the throw, so the checks for 500 and an empty body prove
      // that a half-built answer is discarded.
      AnswerText(res, 200, "partial");
      throw std::runtime_error("handler broke");
    });
    r.Get(
        "/fine", [](const Request&, Response& res) { AnswerText(res, 200, "fine"); },
        Runs::kOnPool);
  });
  ASSERT_TRUE(s.ok());
  ApiClient c("127.0.0.1", port_);
  ::testing::internal::CaptureStderr();
  auto r = c.Get("/boom");
  // The capture ends before the assert on r, so stderr is restored even if the request failed. The
  // report must be written before the client gets its answer, or it would be missed here.
  const std::string report = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  EXPECT_NE(report.find("[http] handler failed: GET /boom: handler broke"), std::string::npos)
      << report;
  auto f = c.Get("/fine");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body, "fine");
}

}  // namespace
}  // namespace agent::http::testing
