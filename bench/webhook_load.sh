#!/usr/bin/env bash
# Load run against the alert webhook, POST /alerts/quillmoor, in paper mode on
# loopback: starts a small market-metadata stand-in (ten markets) and the
# built program pointed at it, then runs wrk for a bounded time with a new
# BUY alert per request (its own source id, so no alert is a duplicate; one
# of the ten markets in turn) and reports alerts/s and p99 latency. Every
# alert is gated, filled on the paper account and logged as a decision.
#   bench/webhook_load.sh [path/to/quillmoor] [duration, default 5s] [connections, default 16]
# Environment:
#   REMEMBERED=n       start with n remembered signals (a timestamps file of n
#                      keys marked over the last six days, written before the start)
#   EXPIRING=1         with REMEMBERED=n: the n signals start a full window
#                      instead; their times run from just inside the seven days
#                      the store keeps them (now - 604800 + 5 s when the file is
#                      written) evenly over the run's duration, so they leave
#                      the window at a steady rate while wrk runs (n = alerts/s
#                      x seconds keeps the window's size steady: the prunes of
#                      the first second of each 100 s take out about as many
#                      as came in)
#   MODE=repeat        post one alert over and over (refused as a duplicate)
#   MODE=refused       post one alert over and over with a wrong secret: each is
#                      answered 401 at the secret check, before the pipeline (the
#                      cost of HTTP, the body's reading and an answer alone)
#   MODE=large         post the costliest body the webhook reads, one of its whole
#                      limit (256 KiB) in many small members, with a wrong secret:
#                      each is read in the worker pool and answered 401; the run
#                      fails (exit 1) when a /ping of the probe below took longer
#                      than PING_BOUND_MS (default 20) meanwhile (the loop must
#                      stay free while such bodies are read; 4 connections match
#                      what the webhook's test once timed)
#   ACROSS_PRUNE=1     start the run 3 s before a 100-second boundary, so that
#                      the store prunes its timestamps during the run
#   PROGRAM_CPUS=c     pin the program (taskset -c c); WRK_CPUS=c pins wrk
#   RSS_EVERY=s        sample the program's resident memory every s seconds
#                      while wrk runs and report it per minute (first, last,
#                      lowest and highest sample of each minute)
# While wrk runs, GET /ping (PROBE_PATH=/healthz for that one) is timed every
# 0.1 s; the slowest answer and the program's resident memory at the end are
# reported.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="${1:-$ROOT/build/quillmoor}"
DURATION="${2:-5s}"
CONNECTIONS="${3:-16}"
THREADS="${THREADS:-2}"
REMEMBERED="${REMEMBERED:-0}"
MODE="${MODE:-new}"

command -v wrk >/dev/null || { echo "webhook_load: wrk is not installed" >&2; exit 2; }

SCRATCH="$(mktemp -d)"
META_PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat >"$SCRATCH/meta.py" <<'PY'
import json, sys, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

def market(slug):
    return {"slug": slug, "question": "Will " + slug + " happen?", "outcomes": ["Yes", "No"],
            "clobTokenIds": [slug + "-1", slug + "-2"], "outcomePrices": ["0.5", "0.5"],
            "active": True, "closed": False, "conditionId": "0x" + "ab" * 32}

class Meta(BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/markets" and "slug" in query:
            body = [market(query["slug"][0])]
        elif url.path.startswith("/markets/slug/"):
            body = market(url.path[len("/markets/slug/"):])
        else:
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers(); return
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass

ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Meta).serve_forever()
PY
python3 "$SCRATCH/meta.py" "$META_PORT" &
META_PID=$!
for _ in $(seq 1 100); do
  if curl -fsS "http://127.0.0.1:$META_PORT/markets/slug/ready" >/dev/null 2>&1; then break; fi
  sleep 0.05
done

cat >"$SCRATCH/alerts.lua" <<'LUA'
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end
function init(args)
  counter = 0
end
local repeat_one = os.getenv("MODE") == "repeat" or os.getenv("MODE") == "refused"
local secret = os.getenv("MODE") == "refused" and "not-the-secret" or "bench-alert-secret"
local large = nil
if os.getenv("MODE") == "large" then
  local parts = {'{"alert": {"market_slug": "bench-market-0", "outcome": "Yes", "metadata": {'}
  local size = #parts[1]
  local i = 0
  while size + 40 < 256 * 1024 do
    local member = (i > 0 and "," or "") .. '"k' .. i .. '":[0.5,{}]'
    parts[#parts + 1] = member
    size = size + #member
    i = i + 1
  end
  parts[#parts + 1] = "}}}"
  large = wrk.format("POST", "/alerts/quillmoor",
                     {["Content-Type"] = "application/json", ["X-Alert-Secret"] = "not-the-secret"},
                     table.concat(parts))
end
request = function()
  if large then
    return large
  end
  if repeat_one then
    return wrk.format("POST", "/alerts/quillmoor",
                      {["Content-Type"] = "application/json", ["X-Alert-Secret"] = secret},
                      '{"alert": {"market_slug": "bench-market-0", "outcome": "Yes", "usd_size": 1, ' ..
                      '"max_price": 0.5, "source_id": "warm-up"}}')
  end
  counter = counter + 1
  local body = string.format(
    '{"alert": {"market_slug": "bench-market-%d", "outcome": "Yes", "usd_size": 1, "max_price": 0.5, ' ..
    '"source_id": "bench-%d-%d"}}', counter % 10, id, counter)
  return wrk.format("POST", "/alerts/quillmoor",
                    {["Content-Type"] = "application/json", ["X-Alert-Secret"] = "bench-alert-secret"}, body)
end
LUA

if [ "$REMEMBERED" -gt 0 ]; then
  mkdir -p "$SCRATCH/seed"
  python3 - "$REMEMBERED" "$SCRATCH/seed/state.timestamps.json" "${EXPIRING:-0}" "$DURATION" <<'PY'
import json, re, sys, time
n, path, expiring, duration = int(sys.argv[1]), sys.argv[2], sys.argv[3] == "1", sys.argv[4]
now = time.time()
if expiring:
    # wrk's duration: a number with an optional unit (s, m, h).
    m = re.fullmatch(r"([0-9.]+)([smh]?)", duration)
    if not m:
        sys.exit("webhook_load: EXPIRING needs a duration such as 600s, not " + duration)
    run = float(m.group(1)) * {"": 1, "s": 1, "m": 60, "h": 3600}[m.group(2)]
    start, span = now - 604800 + 5, run
else:
    span = 6 * 86400.0
    start = now - span
with open(path, "w") as f:
    f.write("{")
    for i in range(n):
        key = "bench-market-%d:YES::seed-%d" % (i % 10, i)
        f.write("%s\n    %s: %r" % ("," if i else "", json.dumps(key), start + span * i / n))
    f.write("\n}")
PY
  export STATE_SEED="$SCRATCH/seed"
fi

export MODE
export ALERT_SECRET=bench-alert-secret DRY_RUN=true PAPER_TRADING_INITIAL_BALANCE=1000000000
export ZIVA_META_HOST="http://127.0.0.1:$META_PORT" ZIVA_HOST="http://127.0.0.1:9" ZIVA_DATA_HOST="http://127.0.0.1:9"
export ZIVA_WS_HOST="ws://127.0.0.1:9/ws/market" RELEASE_FEED_URL="http://127.0.0.1:9/releases/latest"
source "$ROOT/bench/start_program.sh"
trap 'kill -TERM "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; kill "$META_PID" 2>/dev/null || true; rm -rf "$WORK" "$SCRATCH"' EXIT

if [ "${ACROSS_PRUNE:-0}" = 1 ]; then
  python3 -c 'import time; t = time.time(); time.sleep((96 - t % 100) % 100)'
fi
# The memory peak of the start (the state files read), before any alert.
START_HWM="$(awk '/VmHWM/ {print $2 " " $3}' /proc/"$PID"/status)"
# One alert first: the webhook must accept it.
FIRST="$(curl -sS -X POST "$URL/alerts/quillmoor" -H 'Content-Type: application/json' \
  -H 'X-Alert-Secret: bench-alert-secret' \
  -d '{"alert": {"market_slug": "bench-market-0", "outcome": "Yes", "usd_size": 1, "max_price": 0.5, "source_id": "warm-up"}}')"
case "$FIRST" in
  *'"accepted":true'*) ;;
  *) echo "webhook_load: the first alert was not accepted: $FIRST" >&2; exit 1 ;;
esac
# The other markets once each, so that the run starts with the market caches warm.
for m in 1 2 3 4 5 6 7 8 9; do
  curl -sS -o /dev/null -X POST "$URL/alerts/quillmoor" -H 'Content-Type: application/json' \
    -H 'X-Alert-Secret: bench-alert-secret' \
    -d "{\"alert\": {\"market_slug\": \"bench-market-$m\", \"outcome\": \"Yes\", \"usd_size\": 1, \"max_price\": 0.5, \"source_id\": \"warm-up-$m\"}}"
done

# The probe: one request every 0.1 s while wrk runs.
PROBE_PATH="${PROBE_PATH:-/ping}"
( while :; do curl -s -o /dev/null -w '%{time_total}\n' "$URL$PROBE_PATH" || echo 99; sleep 0.1; done ) >"$SCRATCH/ping.txt" &
PROBE=$!
SAMPLER=""
if [ -n "${RSS_EVERY:-}" ]; then
  ( start=$(date +%s); while :; do
      echo "$(( $(date +%s) - start )) $(awk '/VmRSS/ {print $2}' /proc/"$PID"/status)"; sleep "$RSS_EVERY"
    done ) >"$SCRATCH/rss.txt" &
  SAMPLER=$!
fi
WRK=(wrk)
if [ -n "${WRK_CPUS:-}" ]; then WRK=(taskset -c "$WRK_CPUS" wrk); fi
OUT="$("${WRK[@]}" -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -s "$SCRATCH/alerts.lua" "$URL")"
kill "$PROBE" 2>/dev/null || true
wait "$PROBE" 2>/dev/null || true
# The signals the store remembers at the end (its last save of them).
KEPT="$(grep -c '": ' "$WORK/data/state.timestamps.json" || true)"
if [ -n "$SAMPLER" ]; then kill "$SAMPLER" 2>/dev/null || true; wait "$SAMPLER" 2>/dev/null || true; fi
echo "$OUT"
SLOWEST_PING="$(sort -g "$SCRATCH/ping.txt" | tail -1)"
PINGS="$(wc -l <"$SCRATCH/ping.txt")"
RSS="$(awk '/VmRSS/ {print $2 " " $3}' /proc/"$PID"/status)"
HWM="$(awk '/VmHWM/ {print $2 " " $3}' /proc/"$PID"/status)"
RPS="$(echo "$OUT" | awk '/Requests\/sec/ {print $2}')"
P99="$(echo "$OUT" | awk '$1 == "99%" {print $2}')"
BAD="$(echo "$OUT" | awk '/Non-2xx/ {print $NF}')"
echo
WINDOW=""
if [ "${EXPIRING:-0}" = 1 ]; then WINDOW=", expiring over the run"; fi
echo "POST /alerts/quillmoor (paper, mode ${MODE}, ${REMEMBERED} remembered${WINDOW}): ${RPS} alerts/s, p99 ${P99}," \
  "non-2xx ${BAD:-0} (${CONNECTIONS} connections, ${THREADS} wrk threads, ${DURATION})"
echo "remembered signals at the end: ${KEPT}"
echo "GET $PROBE_PATH meanwhile: slowest ${SLOWEST_PING} s of ${PINGS}; resident memory ${RSS} (peak ${HWM}; peak of the start ${START_HWM})"
if [ "$MODE" = large ]; then
  BOUND_MS="${PING_BOUND_MS:-20}"
  if ! python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) * 1000 <= float(sys.argv[2]) else 1)' \
      "$SLOWEST_PING" "$BOUND_MS"; then
    echo "webhook_load: GET $PROBE_PATH took longer than ${BOUND_MS} ms while large bodies were read" >&2
    STATUS=1
  fi
fi
if [ -n "$SAMPLER" ]; then
  echo "resident memory per minute of the run (MB: first, last, lowest, highest sample):"
  awk '{m = int($1 / 60); kb = $2 / 1024; if (!(m in first)) { first[m] = kb; lo[m] = kb; hi[m] = kb }
        last[m] = kb; if (kb < lo[m]) lo[m] = kb; if (kb > hi[m]) hi[m] = kb; if (m > top) top = m }
       END { for (m = 0; m <= top; m++) if (m in first)
               printf "  minute %d: %.0f, %.0f, %.0f, %.0f\n", m, first[m], last[m], lo[m], hi[m] }' "$SCRATCH/rss.txt"
fi
exit "${STATUS:-0}"
