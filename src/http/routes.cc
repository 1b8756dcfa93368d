// The API routes and their answers.
#include "http/routes.h"

#include "base/version.h"
#include "config/config.h"
#include "config/dump.h"
#include "config/load.h"
#include "http/answer.h"
#include "http/cache_json.h"
#include "http/ingest.h"
#include "log/log.h"
#include "message/catalogue_json.h"
#include "message/json_writer.h"
#include "metrics/registry.h"

namespace agent::http {
namespace {

// The route list; std::map keeps it in key order.
const std::map<std::string, std::string>& routeList() {
  // Built on first use and never freed, so it stays readable even while static objects are
  // destroyed at process exit.
  static const auto* list = new std::map<std::string, std::string>{
      {"/api/config", "查看配置文件"},
      {"/api/collect", "查看所有的监控项"},
      {"/api/metrics", "获取监控数据"},
      {"/api/update", "上传监控数据"},
      {"/api/upload", "上传监控数据(新)"},
      {"/api/stats", "查看统计信息"},
      {"/api/version", "查看版本信息"},
      {"/api/reload", "重新加载配置"},
      {"/api/cache", "缓存查询"},
      {"/debug/pprof", "pprof性能检测"},
      {"/debug/transfer", "用于配置动态修改调试"},
      {"/debug/zk", "用于配置动态修改zk地址"},
  };
  return *list;
}

// Stores "addr" (empty when absent) with set, for root callers only.
Handler debugSetter(const ApiEnv& env, void (*set)(config::GlobalConfig&, const std::string&)) {
  // The handler keeps a reference to env and its own copy of the function pointer. The caller
  // check comes first, so a refused request changes nothing.
  return [&env, set](const Request& req, Response& res) {
    if (!IsRootCaller(req.conn, env.callers)) return Forbidden(res);
    const std::string addr = req.Param("addr");
    config::Update([&](config::GlobalConfig& c) { set(c, addr); });
    // The answer echoes the stored text as a JSON string: addr=a:1 comes back as "a:1" with its
    // quotes, and a request without addr gets "".
    AnswerJson(res, 200, JsonString(addr));
  };
}

// The steps depend on their order: check the caller, load the file, then set up the logger from
// what was loaded. A failed load returns before the logger is touched.
Handler reload(const ApiEnv& env) {
  return [&env](const Request& req, Response& res) {
    if (!IsRootCaller(req.conn, env.callers)) return Forbidden(res);
    if (auto loaded = config::TryReloadConfig(config::ConfigFile(), true); !loaded.ok()) {
      // The running configuration and logger stay; the caller learns why.
      log::ERROR("[http][router] reload config failed:", loaded.message());
      return AnswerText(res, 500, loaded.message());
    }
    // Fetched only after the reload succeeded, so the log settings used below are the new ones.
    const auto cfg = config::Get();
    log::INFO("[http][router] reload config,set the loglevel to", cfg->Log.LogLevel);
    log::InitLogger(cfg->Log.LogDir, cfg->Log.LogPrefix, cfg->Log.LogSuffix, cfg->Log.LogSize,
                    cfg->Log.LogLevel);
    AnswerText(res, 200, "ok");
  };
}

// Ingestion for the callers MayIngest admits.
Handler ingest(const ApiEnv& env, void (*handler)(const Request&, Response&)) {
  // Wraps an ingestion handler so that the caller check stands in one place: a refused request is
  // answered 403 and the handler never runs.
  return [&env, handler](const Request& req, Response& res) {
    if (!MayIngest(req.conn, env.callers)) return Forbidden(res);
    handler(req, res);
  };
}

}  // namespace

// Written from routeList, which is kept by hand apart from the registrations in router; a new
// route shows up here only when it is added to that list too.
std::string RouteListJson() {
  message::JsonWriter w;
  w.BeginObject();
  for (const auto& [route, text] : routeList()) {
    w.Key(route);
    w.String(text);
  }
  w.EndObject();
  return w.Take();
}

std::string VersionJson() {
  message::JsonWriter w;
  w.BeginObject();
  w.Key("commitNo");
  w.String(base::kRevision);
  w.Key("status");
  w.String("running");
  w.Key("version");
  w.String(base::kVersion);
  w.EndObject();
  return w.Take();
}

void Forbidden(Response& res) { AnswerText(res, 403, "403 forbidden"); }

// Router::Find takes the first match, and InstallApi registers the profiling routes before these,
// so a path present in both would be served by the profiling handler. Several handlers hold env by
// reference.
void router(Router& r, const ApiEnv& env) {
  r.Get("/api", [](const Request&, Response& res) { AnswerJson(res, 200, RouteListJson()); });
  // The setter lambda captures nothing, which lets it convert to the plain function pointer that
  // debugSetter takes; a capturing lambda would not compile here.
  r.Get("/debug/transfer",
        debugSetter(env, [](config::GlobalConfig& c, const std::string& a) { c.Transfer.Ns = a; }),
        Runs::kOnPool);
  r.Get("/debug/zk",
        debugSetter(env, [](config::GlobalConfig& c, const std::string& a) { c.Zk = a; }),
        Runs::kOnPool);
  r.Get("/api/config", [](const Request&, Response& res) {
    AnswerJson(res, 200, config::DumpConfig(*config::Get()));
  });
  r.Get("/api/collect",
        [](const Request&, Response& res) { AnswerJson(res, 200, message::MetricOverviewJson()); });
  r.Get("/api/version", [](const Request&, Response& res) { AnswerJson(res, 200, VersionJson()); });
  // On the pool because gathering the statistics takes a mutex and reads /proc, either of which
  // could hold up the event loop.
  r.Get(
      "/api/stats",
      [&env](const Request&, Response& res) {
        AnswerJson(res, 200, StatsJson(setStatsRuntime(env.stats)));
      },
      Runs::kOnPool);
  r.Get("/api/reload", reload(env), Runs::kOnPool);
  r.Get("/api/metrics", [](const Request&, Response& res) {
    // The response is filled directly because the exposition text needs its own content type, not
    // the one for JSON or plain text.
    res.status = 200;
    res.contentType = std::string(metrics::kExpositionContentType);
    res.body = metrics::DefaultRegistry().Expose();
  });
  r.Get("/api/cache", [&env](const Request& req, Response& res) {
    const std::string type = req.Param("type");
    if (type == "disk") {
      return AnswerJson(res, 200,
                        DiskStatsJson(env.disk ? funcs::GetDiskStats(*env.disk)
                                               : std::map<std::string, funcs::DiskPair>{}));
    }
    if (type == "proc") {
      // Without a CPU table the view gets two empty optionals, the same shape as a history that
      // has no snapshots yet.
      return AnswerJson(res, 200,
                        ProcStatsJson(env.cpu ? env.cpu->Snapshots()
                                              : std::array<std::optional<sys::ProcStat>, 2>{}));
    }
    // An unknown or absent type is still answered with status 200; callers can tell it only by
    // this text.
    AnswerJson(res, 200, JsonString("No this Map"));
  });
  r.Post("/api/update", ingest(env, Update), Runs::kOnPool);
  r.Post("/api/upload", ingest(env, Upload), Runs::kOnPool);
}

}  // namespace agent::http
