#!/usr/bin/env bash
# The whole agent's footprint: ZooKeeper, the development upstream and build/agent on loopback,
# with the CPU and the host collection groups every second. After a settle it reads the agent's
# CPU time from /proc/<pid>/task/*/schedstat over a measuring window and prints CPU milliseconds per
# second of wall time, with VmRSS at the end. Usage: bench/agent/footprint.sh [settle s] [window s]
set -euo pipefail
cd "$(dirname "$0")/../.."
settle=${1:-10}
window=${2:-60}
cmake --build build --target agent dev-upstream >/dev/null
work=$(mktemp -d /tmp/agent-footprint.XXXXXX)
mkdir -p "$work/zk/data"

zk_port=2181
while (exec 3<>"/dev/tcp/127.0.0.1/$zk_port") 2>/dev/null; do zk_port=$((zk_port + 1)); done
sed -e "s|\"zk\": \"127.0.0.1:[0-9]*\"|\"zk\": \"127.0.0.1:$zk_port\"|" \
    -e "s|\"logdir\": \"[^\"]*\"|\"logdir\": \"$work/log\"|" \
    -e "s|\"dir\": \"./demo/plugin\"|\"dir\": \"$work/plugin\"|" \
    -e "s|\"datadir\": \"[^\"]*\"|\"datadir\": \"$work/spool\"|" \
    -e "s|\"datadirgray\": \"[^\"]*\"|\"datadirgray\": \"$work/spool-gray\"|" \
    -e 's|"interval": 60,|"interval": 1,|' \
    -e 's|"cpu": 60,|"cpu": 1,|' -e 's|"net": 60,|"net": 1,|' -e 's|"mem": 60,|"mem": 1,|' \
    -e 's|"load": 60,|"load": 1,|' -e 's|"diskio": 60,|"diskio": 1,|' \
    -e "s|\"frequency\": 10,|\"frequency\": ${BATCH_SECONDS:-10},|" \
    cfg.example.json >"$work/cfg.json"

pids=()
stop_all() {
  trap - INT TERM EXIT
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -z "${KEEP:-}" ]; then rm -rf "$work"; else echo "kept $work"; fi
}
trap stop_all INT TERM EXIT

cat >"$work/zk/zoo.cfg" <<CFG
tickTime=2000
dataDir=$work/zk/data
clientPort=$zk_port
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=
CFG
java -Xmx256m -Djava.net.preferIPv4Stack=true -cp /usr/share/java/zookeeper.jar \
  org.apache.zookeeper.server.ZooKeeperServerMain "$work/zk/zoo.cfg" >"$work/zk/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$zk_port") 2>/dev/null && break
  sleep 0.2
done
build/tools/dev_upstream/dev-upstream --zk "127.0.0.1:$zk_port" --quiet \
  --ns /tolvik3/transfer --ns /tolvik3/heartbeat >"$work/upstream.out" 2>&1 &
pids+=($!)
sleep 1
build/agent -c "$work/cfg.json" >"$work/agent.out" 2>"$work/agent.err" &
agent=$!
pids+=($agent)

# CPU time of every thread of the agent, in nanoseconds (each thread's schedstat is its own).
cpu_ns() { cat /proc/$agent/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}'; }

sleep "$settle"
# Per thread, "name ns" lines, for the breakdown.
per_thread() {
  for t in /proc/$agent/task/*; do
    printf '%s %s\n' "$(tr ' ' '_' <"$t/comm")" "$(cut -d' ' -f1 "$t/schedstat")"
  done 2>/dev/null | sort
}
before=$(per_thread)
cpu0=$(cpu_ns)
t0=$(date +%s.%N)
sleep "$window"
cpu1=$(cpu_ns)
t1=$(date +%s.%N)
after=$(per_thread)
rss=$(awk '/^VmRSS/ {print $2, $3}' /proc/$agent/status)
threads=$(awk '/^Threads/ {print $2}' /proc/$agent/status)
awk -v c0="$cpu0" -v c1="$cpu1" -v t0="$t0" -v t1="$t1" -v rss="$rss" -v th="$threads" 'BEGIN {
  printf "agent CPU: %.3f ms per second of wall time over %.0f s; VmRSS %s; %d threads\n",
         (c1 - c0) / 1e6 / (t1 - t0), t1 - t0, rss, th }'
# The busiest threads over the window (ms per second of wall time), grouped by thread name.
join <(echo "$before" | awk '{a[$1] += $2} END {for (k in a) print k, a[k]}' | sort) \
     <(echo "$after" | awk '{a[$1] += $2} END {for (k in a) print k, a[k]}' | sort) |
  awk -v w="$window" '{printf "  %-18s %.3f ms/s\n", $1, ($3 - $2) / 1e6 / w}' | sort -k2 -rn | head -30
