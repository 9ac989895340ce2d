#!/usr/bin/env bash
# Slow-upload flood against the HTTP server on loopback: starts the built
# program on a free port, opens N connections that each declare an 8 MB body,
# send all of it but the last kilobyte and then stall, and meanwhile samples
# the program's resident memory and asks GET /ping twice a second. Stops by
# itself after a bounded time (the program's 10 s body idle time-out included).
#   bench/upload_flood.sh [path/to/quillmoor] [connections, default 200] [seconds, default 20]
# Exits 1 when the peak RSS reaches 150 MB or /ping fails to answer.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="${1:-$ROOT/build/quillmoor}"
CONNECTIONS="${2:-200}"
SECONDS_BOUND="${3:-20}"

source "$ROOT/bench/start_program.sh"

python3 - "$PORT" "$PID" "$CONNECTIONS" "$SECONDS_BOUND" <<'PY'
import errno, selectors, socket, sys, time, urllib.request

port, pid, count, bound = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
BODY = 8 * 1024 * 1024
TO_SEND = BODY - 1024                      # the body never completes
CHUNK = memoryview(b"x" * 65536)
LIMIT_MB = 150.0

def rss_mb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0

baseline = rss_mb()
header = (f"POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {BODY}\r\n\r\n").encode()
sel = selectors.DefaultSelector()
conns = {}
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setblocking(False)
    conns[s] = {"out": memoryview(header), "sent": 0, "answer": b"", "closed": False}
    sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)

def finish(s, st):
    st["closed"] = True
    try:
        sel.unregister(s)
    except KeyError:
        pass
    s.close()

peak, pings_ok, pings, slowest = baseline, 0, 0, 0.0
start = time.monotonic()
next_ping = start + 0.5
while time.monotonic() - start < bound:
    for key, events in sel.select(timeout=0.05):
        s, st = key.fileobj, conns[key.fileobj]
        if events & selectors.EVENT_READ:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                finish(s, st)
                continue
            st["answer"] += data[:64]
        if events & selectors.EVENT_WRITE and not st["closed"]:
            try:
                if len(st["out"]):
                    n = s.send(st["out"])
                    st["out"] = st["out"][n:]
                else:
                    n = s.send(CHUNK[: min(len(CHUNK), TO_SEND - st["sent"])])
                    st["sent"] += n
                if st["sent"] >= TO_SEND:
                    sel.modify(s, selectors.EVENT_READ)  # stall: nothing more is sent
            except BlockingIOError:
                pass
            except OSError:
                finish(s, st)
    peak = max(peak, rss_mb())
    if time.monotonic() >= next_ping:
        next_ping += 0.5
        pings += 1
        t0 = time.monotonic()
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/ping", timeout=2) as r:
                if r.status == 200:
                    pings_ok += 1
        except OSError:
            pass
        slowest = max(slowest, time.monotonic() - t0)

refused = sum(1 for st in conns.values() if st["answer"].startswith(b"HTTP/1.1 503"))
ended_quietly = sum(1 for st in conns.values() if st["closed"] and not st["answer"])
still_open = sum(1 for st in conns.values() if not st["closed"])
for s, st in conns.items():
    if not st["closed"]:
        finish(s, st)
time.sleep(1.0)
after = rss_mb()
print(f"upload flood: {count} connections x 8 MB declared, {bound:.0f} s: peak RSS {peak:.1f} MB "
      f"(before {baseline:.1f} MB, after {after:.1f} MB); /ping {pings_ok}/{pings} answered (slowest "
      f"{slowest * 1000:.0f} ms); refused with 503: {refused}; ended by the idle time-out: {ended_quietly}; "
      f"still open at the end: {still_open}")
sys.exit(0 if peak < LIMIT_MB and pings_ok == pings and pings > 0 else 1)
PY
