// Runs the packaged Java ZooKeeper server as a child process for tests.
#include "support/zk_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "namenode.pb.h"
#include "support/files.h"
#include "support/loopback_port.h"

namespace agent::testsupport {
namespace {

namespace fs = std::filesystem;
using base::Result;
using base::Status;
using std::chrono::milliseconds;

// Forks a Java process that runs ZooKeeper on a loopback port and works on its nodes through the C
// client. Start makes the directory and picks a port, launch writes the configuration and execs
// Java, and waitServing holds the caller until a TCP connect and then a client session succeed.
// That session stays in admin_ for Put, DeleteTree and Children, which get it through admin(),
// where a lost one is replaced. pid_ is positive while a child is still to be reaped; waitServing
// and Stop reset it to -1 once waitpid has collected it.
constexpr int kServeTimeoutMs = 30000;

void quietLog(const char*) {}

// The environment's path is taken without a look at the file, so a wrong one shows only later,
// when Java exits early. An empty result means no jar was found.
std::string findJar() {
  if (const char* env = std::getenv("AGENT_ZK_JAR"); env && *env) return env;
  for (const char* p : {"/usr/share/java/zookeeper.jar", "/usr/share/zookeeper/zookeeper.jar"})
    if (fs::exists(p)) return p;
  return "";
}

std::string findJava() {
  if (const char* env = std::getenv("JAVA"); env && *env) return env;
  if (const char* home = std::getenv("JAVA_HOME"); home && *home) {
    std::string p = std::string(home) + "/bin/java";
    if (fs::exists(p)) return p;
  }
  return fs::exists("/usr/bin/java") ? "/usr/bin/java" : "";
}

// A refused loopback connect fails at once, so this can be polled; each call takes a new socket.
bool portAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string tail(const std::string& path) {
  std::string s = ReadFile(path);
  return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

}  // namespace

// zookeeper_init2 returns before there is a session, so the state is polled. Only the sleeps are
// counted: a timeoutMs of 25 gives checks at 0, 10 and 20. On failure the handle is closed here
// and the caller has nothing to free.
zhandle_t* ConnectAndWait(const std::string& connStr, int timeoutMs, int sessionTimeoutMs) {
  zhandle_t* zh =
      zookeeper_init2(connStr.c_str(), nullptr, sessionTimeoutMs, nullptr, nullptr, 0, quietLog);
  if (zh == nullptr) return nullptr;
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (zoo_state(zh) == ZOO_CONNECTED_STATE) return zh;
    std::this_thread::sleep_for(milliseconds(10));
  }
  zookeeper_close(zh);
  return nullptr;
}

Result<std::unique_ptr<ZkServer>> ZkServer::Start() {
  std::unique_ptr<ZkServer> s(new ZkServer());
  char tmpl[] = "/tmp/agent-zk-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Status::Error("mkdtemp: " + std::string(strerror(errno)));
  // Set before the later steps can fail: an early return destroys s, and its destructor removes
  // the directory.
  s->dir_ = tmpl;
  fs::create_directories(s->dir_ + "/data");
  // The port is free when picked; a server that lost the race to another process fails to
  // bind and exits, so a couple of fresh picks cover it.
  Status st;
  for (int attempt = 0; attempt < 3; ++attempt) {
    s->port_ = FreeLoopbackPort();
    if (s->port_ == 0) return Status::Error("no free loopback port");
    st = s->launch();
    // A launch that fails, say for want of a jar, would fail on another port too, so only a server
    // that did not come to serve is tried again.
    if (!st.ok()) return st;
    st = s->waitServing();
    if (st.ok()) return s;
    (void)s->Stop();
  }
  return st;
}

// The process is stopped and reaped before its directory goes, since a live server would still be
// writing there.
ZkServer::~ZkServer() {
  (void)Stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string ZkServer::ConnStr() const { return "127.0.0.1:" + std::to_string(port_); }

// Success means only that the fork worked. A failed exec ends the child with status 127, which
// waitServing then reports as an early exit.
Status ZkServer::launch() {
  const std::string jar = findJar();
  const std::string java = findJava();
  if (jar.empty()) return Status::Error("zookeeper.jar not found (install the zookeeper package)");
  if (java.empty()) return Status::Error("java not found");
  const std::string cfg = dir_ + "/zoo.cfg";
  {
    // Each launch writes the file anew, because a retry in Start comes with another port; the data
    // directory beside it is left alone.
    std::ofstream out(cfg, std::ios::trunc);
    // The server by default holds session time-outs between 2 and 20 ticks, here 1000 to 10000 ms,
    // so the 1200 ms asked for in waitServing and the 10000 ms used elsewhere are both granted as
    // they are.
    out << "tickTime=500\n"
        << "dataDir=" << dir_ << "/data\n"
        << "clientPort=" << port_ << "\n"
        << "clientPortAddress=127.0.0.1\n"
        << "admin.enableServer=false\n"
        << "maxClientCnxns=0\n"
        << "4lw.commands.whitelist=\n";
    if (!out) return Status::Error("cannot write " + cfg);
  }
  const std::string logPath = dir_ + "/server.log";
  std::vector<std::string> args = {java,
                                   "-Xmx256m",
                                   "-Xss512k",
                                   "-XX:+UseSerialGC",
                                   "-XX:TieredStopAtLevel=1",
                                   "-Xshare:auto",
                                   "-XX:-UsePerfData",
                                   "-Djava.net.preferIPv4Stack=true",
                                   "-Dzookeeper.admin.enableServer=false",
                                   "-cp",
                                   jar,
                                   "org.apache.zookeeper.server.ZooKeeperServerMain",
                                   cfg};
  // The pointers lead into args, which must not change from here on. All is built before the fork,
  // as another thread may hold the heap's lock at that moment and the child could then never
  // allocate.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return Status::Error("fork: " + std::string(strerror(errno)));
  if (pid == 0) {
    // The server must not outlive a test binary that crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come; the child then has a
    // new parent and ends itself. The signal follows the thread that forked, so that thread has to
    // live as long as the server is needed.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    // Appending keeps the output of earlier runs over a restart, with the newest at the end, where
    // tail looks.
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  return Status::Ok();
}

// The wait for the port and the wait for a session each have kServeTimeoutMs, so a failing start
// can take about a minute.
Status ZkServer::waitServing() {
  for (int waited = 0;; waited += 20) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, so its number may pass to another process, which Stop would
      // otherwise signal.
      pid_ = -1;
      return Status::Error("zookeeper server exited early:\n" + tail(dir_ + "/server.log"));
    }
    if (portAccepts(port_)) break;
    if (waited >= kServeTimeoutMs)
      return Status::Error("zookeeper server not listening:\n" + tail(dir_ + "/server.log"));
    std::this_thread::sleep_for(milliseconds(20));
  }
  // Listening is not serving: only a real session proves the server is up. The server listens
  // before it has loaded its data; a short session time-out makes the client retry an
  // unanswered handshake quickly.
  zhandle_t* zh = ConnectAndWait(ConnStr(), kServeTimeoutMs, 1200);
  if (zh == nullptr)
    return Status::Error("zookeeper server not serving:\n" + tail(dir_ + "/server.log"));
  closeAdmin();
  admin_ = zh;
  return Status::Ok();
}

// The session is closed first, while the server is still there to be told of it.
Status ZkServer::Stop() {
  closeAdmin();
  // This also guards the kill below: with -1 it would signal every process the test may reach.
  if (pid_ <= 0) return Status::Ok();
  ::kill(pid_, SIGTERM);
  // Polling leaves room for SIGKILL when SIGTERM has had no effect after about 10 s. The wait
  // after SIGKILL may block, as that signal cannot be ignored.
  for (int waited = 0; waited < 10000; waited += 10) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return Status::Ok();
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return Status::Ok();
}

// port_ and dir_ stay as they are, so clients reconnect with the same string and find their nodes.
// Unlike Start, it tries no other port.
Status ZkServer::Restart() {
  if (Status st = Stop(); !st.ok()) return st;
  if (Status st = launch(); !st.ok()) return st;
  return waitServing();
}

Status ZkServer::ExpireSession(int64_t sessionId, const std::string& passwd) {
  clientid_t id{};
  id.client_id = sessionId;
  // The password is binary and may hold zero bytes, hence the copy by length; a shorter one is
  // padded with the zeros of id.
  std::memcpy(id.passwd, passwd.data(), std::min(passwd.size(), sizeof id.passwd));
  // A second handle on the same session takes it over, and closing that handle ends the
  // session. The owner may reconnect in between and take it back, so repeat until the server
  // answers a takeover with "expired".
  for (int round = 0; round < 20; ++round) {
    zhandle_t* zh = zookeeper_init2(ConnStr().c_str(), nullptr, 10000, &id, nullptr, 0, quietLog);
    if (zh == nullptr) return Status::Error("zookeeper_init failed");
    int state = 0;
    for (int waited = 0; waited < kServeTimeoutMs; waited += 5) {
      // Connected means this handle now has the session, expired that the server no longer knows
      // it. Usually round 0 connects and its close ends the session, and round 1 is told
      // "expired".
      state = zoo_state(zh);
      if (state == ZOO_CONNECTED_STATE || state == ZOO_EXPIRED_SESSION_STATE) break;
      std::this_thread::sleep_for(milliseconds(5));
    }
    zookeeper_close(zh);
    if (state == ZOO_EXPIRED_SESSION_STATE) return Status::Ok();
    if (state != ZOO_CONNECTED_STATE) return Status::Error("could not take over the session");
  }
  return Status::Error("the session keeps coming back");
}

Result<zhandle_t*> ZkServer::admin() {
  if (admin_ != nullptr && zoo_state(admin_) == ZOO_CONNECTED_STATE) return admin_;
  closeAdmin();
  // Without this check a stopped server would cost the full connection time-out.
  if (pid_ <= 0) return Status::Error("zookeeper server is stopped");
  admin_ = ConnectAndWait(ConnStr(), kServeTimeoutMs);
  if (admin_ == nullptr) return Status::Error("cannot connect to " + ConnStr());
  return admin_;
}

void ZkServer::closeAdmin() {
  if (admin_ != nullptr) zookeeper_close(admin_);
  admin_ = nullptr;
}

Status ZkServer::Put(const std::string& path, const std::string& data) {
  auto zh = admin();
  if (!zh.ok()) return zh.status();
  if (path.empty() || path[0] != '/') return Status::Error("bad path " + path);
  // The search starts past the root slash: "/ns/svc/a" has further slashes at 3 and 7, so "/ns"
  // and "/ns/svc" are created, and the node itself follows below.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    int rc = zoo_create(*zh, parent.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, ZOO_PERSISTENT,
                        nullptr, 0);
    if (rc != ZOK && rc != ZNODEEXISTS)
      return Status::Error("create " + parent + ": " + zerror(rc));
  }
  int rc = zoo_create(*zh, path.c_str(), data.data(), static_cast<int>(data.size()),
                      &ZOO_OPEN_ACL_UNSAFE, ZOO_PERSISTENT, nullptr, 0);
  // Version -1 matches whatever version the node has, so the overwrite does not depend on earlier
  // writes.
  if (rc == ZNODEEXISTS)
    rc = zoo_set(*zh, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
  if (rc != ZOK) return Status::Error("put " + path + ": " + zerror(rc));
  return Status::Ok();
}

Status ZkServer::PutRecord(const std::string& path, const std::string& ip, int64_t port) {
  tolvik3::NameNodeContent rec;
  rec.set_ip(ip);
  if (port >= 0) rec.set_port(static_cast<uint32_t>(port));
  // Partial serialisation lets a test store a record that lacks a required field.
  return Put(path, rec.SerializePartialAsString());
}

// Goes depth first, because ZooKeeper refuses to delete a node that still has children.
Status ZkServer::DeleteTree(const std::string& path) {
  auto zh = admin();
  if (!zh.ok()) return zh.status();
  String_vector children{};
  int rc = zoo_get_children(*zh, path.c_str(), 0, &children);
  if (rc == ZNONODE) return Status::Ok();
  if (rc != ZOK) return Status::Error("children " + path + ": " + zerror(rc));
  // The names are copied so that the client's vector can be freed before the recursion, which may
  // return early.
  std::vector<std::string> names(children.data, children.data + children.count);
  deallocate_String_vector(&children);
  for (const auto& c : names)
    if (Status st = DeleteTree((path == "/" ? "" : path) + "/" + c); !st.ok()) return st;
  if (path == "/") return Status::Ok();
  rc = zoo_delete(*zh, path.c_str(), -1);
  if (rc != ZOK && rc != ZNONODE) return Status::Error("delete " + path + ": " + zerror(rc));
  return Status::Ok();
}

// A missing node is an error here, unlike in DeleteTree. The names come in no promised order.
Result<std::vector<std::string>> ZkServer::Children(const std::string& path) {
  auto zh = admin();
  if (!zh.ok()) return zh.status();
  String_vector children{};
  int rc = zoo_get_children(*zh, path.c_str(), 0, &children);
  if (rc != ZOK) return Status::Error("children " + path + ": " + zerror(rc));
  std::vector<std::string> names(children.data, children.data + children.count);
  deallocate_String_vector(&children);
  return names;
}

}  // namespace agent::testsupport
