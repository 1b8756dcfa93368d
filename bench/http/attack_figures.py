#!/usr/bin/env python3
"""Hostile callers against a running agent's HTTP port, one row of figures each.

Usage: attack_figures.py --pid PID --port PORT [--log-dir DIR] [--grpc-port P]

Runs on loopback only. Each attack reports the agent's resident set before and its peak during
the attack (the peak is reset through /proc/PID/clear_refs first, which needs the agent's uid or
root), its descriptors, how long the attack took and what it got back. The agent must have been
started with the HTTP API on 127.0.0.1:PORT (scripts/run starts one on 1988).
"""

import argparse
import os
import socket
import time


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def log_bytes(log_dir):
    if not log_dir:
        return 0
    return sum(os.path.getsize(os.path.join(log_dir, n)) for n in os.listdir(log_dir))


def exchange(port, data, wait=10.0):
    """Sends data (stopping when the agent closes) and returns what came back."""
    s = socket.create_connection(("127.0.0.1", port), timeout=wait)
    try:
        view = memoryview(data)
        while view:
            try:
                n = s.send(view[: 1 << 20])
            except OSError:
                break
            view = view[n:]
        out = b""
        s.settimeout(wait)
        while True:
            try:
                chunk = s.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        return out
    finally:
        s.close()


def post(path, body):
    return (f"POST {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def row(name, pid, fn):
    before = status_kb(pid, "VmRSS")
    reset_peak(pid)
    t0 = time.monotonic()
    got = fn()
    took = time.monotonic() - t0
    peak = status_kb(pid, "VmHWM")
    print(f"{name:<44} rss {before / 1024:7.1f} MiB  peak {peak / 1024:7.1f} MiB  "
          f"fds {fds(pid):5d}  {took:6.2f} s  {got}")


def first_line(answer):
    return answer.split(b"\r\n", 1)[0].decode(errors="replace") or "(closed)"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--log-dir", default="")
    ap.add_argument("--grpc-port", type=int, default=0)
    a = ap.parse_args()
    pid, port = a.pid, a.port

    for mib in (8, 64):
        bomb = b"[" + b"{}," * (mib * (1 << 20) // 3 - 1) + b"{}]"
        row(f"{mib} MiB body [{{}},{{}},...] to /api/update", pid,
            lambda: first_line(exchange(port, post("/api/update", bomb), 60)))

    row("256 MiB header line", pid, lambda: first_line(exchange(
        port, b"GET /api/version HTTP/1.1\r\nX-Bomb: " + b"a" * (256 << 20), 10)))
    row("200,000 header lines", pid, lambda: first_line(exchange(
        port, b"GET /api/version HTTP/1.1\r\n" + b"X-A: b\r\n" * 200000, 10)))

    def trickle():
        held = []
        for _ in range(8):
            s = socket.create_connection(("127.0.0.1", port))
            s.send(b"GET /api/version HTTP/1.1\r\nX-Slow: ")
            held.append(s)
        answered = []
        for _ in range(4):
            for s in held:
                try:
                    s.send(b"a")
                except OSError:
                    pass
            t0 = time.monotonic()
            ok = b" 200 " in exchange(port, b"GET /api/version HTTP/1.1\r\nHost: x\r\n"
                                            b"Connection: close\r\n\r\n", 5)
            answered.append(f"{'ok' if ok else 'NO'} in {time.monotonic() - t0:.3f} s")
            time.sleep(2)
        for s in held:
            s.close()
        return "newcomer: " + ", ".join(answered)
    row("8 connections trickling a byte every 2 s", pid, trickle)

    def idle_flood():
        held = []
        refused = 0
        for _ in range(1020):
            try:
                held.append(socket.create_connection(("127.0.0.1", port), timeout=2))
            except OSError:
                refused += 1
        time.sleep(1)
        open_now = fds(pid)
        for s in held:
            s.close()
        return f"agent fds while held {open_now}, connect failures {refused}"
    row("1,020 idle connections", pid, idle_flood)

    sample = ('{"Metric":"app.busy.value","Endpoint":"h1","Tags":"i=%d","Value":1,'
              '"Timestamp":1700000000,"MetricType":"gauge","Frequency":60}')
    body = ('{"Token":"tok","MetricValues":[' +
            ",".join(sample % i for i in range(120)) + "]}").encode()

    def uploads():
        before = log_bytes(a.log_dir)
        t0 = time.monotonic()
        ok = 0
        for _ in range(1000):
            ok += b" 200 " in exchange(port, post("/api/upload", body), 10)
        took = time.monotonic() - t0
        time.sleep(1)
        per = (log_bytes(a.log_dir) - before) / 1000
        tw = 0
        if a.grpc_port:
            with open("/proc/net/tcp") as f:
                for line in f.readlines()[1:]:
                    p = line.split()
                    if p[3] == "06" and int(p[2].split(":")[1], 16) == a.grpc_port:
                        tw += 1
        return (f"{ok}/1000 ok at {1000 / took:.0f}/s, {len(body)} B bodies, log {per:.0f} B per "
                f"upload, TIME_WAIT to upstream {tw}")
    row("1,000 uploads of 16 KB", pid, uploads)

    def garbage():
        before = log_bytes(a.log_dir)
        junk = b"x\n[ERROR] forged line\n" * ((8 << 20) // 22)
        for _ in range(3):
            exchange(port, post("/api/update", junk), 30)
        time.sleep(1)
        return f"log grew {(log_bytes(a.log_dir) - before) / 1024:.1f} KiB"
    row("three 8 MiB garbage posts to /api/update", pid, garbage)


if __name__ == "__main__":
    main()
