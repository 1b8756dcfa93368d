# shellcheck shell=bash
# Shell functions for scripts that run the agent beside a local ZooKeeper server, on loopback
# only. Source this file; it defines functions and runs nothing.

# Prints the first port from <start> up on which nothing accepts a connection at 127.0.0.1.
free_port() {
  local port=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  echo "$port"
}

# Starts a ZooKeeper server on 127.0.0.1 at the first free port from 2181 (or at [port], to bring
# a stopped server back at its address), with its configuration (zoo.cfg), data (data/) and
# output (server.log, appended to) under <dir>, and waits until it accepts
# connections. Sets ZK_PORT and ZK_PID; the caller stops the server. When the server exits or
# does not listen within 20 s, stops it, says so on standard error and returns 1.
start_zookeeper() {
  local dir
  mkdir -p "$1/data"
  dir=$(cd "$1" && pwd)
  ZK_PORT=${2:-$(free_port 2181)}
  if [ -n "${2:-}" ] && (exec 3<>"/dev/tcp/127.0.0.1/$ZK_PORT") 2>/dev/null; then
    echo "zookeeper: 127.0.0.1:$ZK_PORT is taken" >&2
    return 1
  fi
  cat >"$dir/zoo.cfg" <<CFG
tickTime=2000
dataDir=$dir/data
clientPort=$ZK_PORT
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=
CFG
  java -Xmx256m -Djava.net.preferIPv4Stack=true -cp /usr/share/java/zookeeper.jar \
    org.apache.zookeeper.server.ZooKeeperServerMain "$dir/zoo.cfg" >>"$dir/server.log" 2>&1 &
  ZK_PID=$!
  local _
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$ZK_PORT") 2>/dev/null && return 0
    kill -0 "$ZK_PID" 2>/dev/null || break
    sleep 0.2
  done
  kill "$ZK_PID" 2>/dev/null || true
  wait "$ZK_PID" 2>/dev/null || true
  echo "zookeeper did not start on 127.0.0.1:$ZK_PORT; see $dir/server.log" >&2
  return 1
}
