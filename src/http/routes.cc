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

// Stores "addr" (empty when absent) with set, for loopback callers only.
httplib::Server::Handler debugSetter(const ApiEnv& env,
                                     void (*set)(config::GlobalConfig&, const std::string&)) {
  return [&env, set](const httplib::Request& req, httplib::Response& res) {
    if (!IsLoopbackPeer(env.peer(req))) return AnswerText(res, 403, "403 forbidden");
    const std::string addr = req.get_param_value("addr");
    config::Update([&](config::GlobalConfig& c) { set(c, addr); });
    AnswerJson(res, 200, JsonString(addr));
  };
}

void reload(const httplib::Request&, httplib::Response& res) {
  if (auto loaded = config::TryLoadConfig(config::ConfigFile(), true); !loaded.ok()) {
    // The running configuration and logger stay; the caller learns why.
    log::ERROR("[http][router] reload config failed:", loaded.message());
    return AnswerText(res, 500, loaded.message());
  }
  const auto cfg = config::Get();
  log::INFO("[http][router] reload config,set the loglevel to", cfg->Log.LogLevel);
  log::InitLogger(cfg->Log.LogDir, cfg->Log.LogPrefix, cfg->Log.LogSuffix, cfg->Log.LogSize,
                  cfg->Log.LogLevel);
  AnswerText(res, 200, "ok");
}

}  // namespace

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

void router(httplib::Server& server, const ApiEnv& env) {
  server.Get("/api", [](const httplib::Request&, httplib::Response& res) {
    AnswerJson(res, 200, RouteListJson());
  });
  server.Get("/debug/transfer", debugSetter(env, [](config::GlobalConfig& c, const std::string& a) {
               c.Transfer.Ns = a;
             }));
  server.Get("/debug/zk",
             debugSetter(env, [](config::GlobalConfig& c, const std::string& a) { c.Zk = a; }));
  server.Get("/api/config", [](const httplib::Request&, httplib::Response& res) {
    AnswerJson(res, 200, config::DumpConfig(*config::Get()));
  });
  server.Get("/api/collect", [](const httplib::Request&, httplib::Response& res) {
    AnswerJson(res, 200, message::MetricOverviewJson());
  });
  server.Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
    AnswerJson(res, 200, VersionJson());
  });
  server.Get("/api/stats", [&env](const httplib::Request&, httplib::Response& res) {
    AnswerJson(res, 200, StatsJson(setStatsRuntime(env.stats)));
  });
  server.Get("/api/reload", reload);
  server.Get("/api/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(metrics::DefaultRegistry().Expose(),
                    std::string(metrics::kExpositionContentType));
  });
  server.Get("/api/cache", [&env](const httplib::Request& req, httplib::Response& res) {
    const std::string type = req.get_param_value("type");
    if (type == "disk") {
      return AnswerJson(res, 200,
                        DiskStatsJson(env.disk ? funcs::GetDiskStats(*env.disk)
                                               : std::map<std::string, funcs::DiskPair>{}));
    }
    if (type == "proc") {
      return AnswerJson(res, 200,
                        ProcStatsJson(env.cpu ? env.cpu->Snapshots()
                                              : std::array<std::optional<sys::ProcStat>, 2>{}));
    }
    AnswerJson(res, 200, JsonString("No this Map"));
  });
  server.Post("/api/update", Update);
  server.Post("/api/upload", Upload);
}

}  // namespace agent::http
