#!/usr/bin/env bash
# Load run against the alert webhook, POST /alerts/quillmoor, in paper mode on
# loopback: starts a small market-metadata stand-in (ten markets) and the
# built program pointed at it, then runs wrk for a bounded time with a new
# BUY alert per request (its own source id, so no alert is a duplicate; one
# of the ten markets in turn) and reports alerts/s and p99 latency. Every
# alert is gated, filled on the paper account and logged as a decision.
#   bench/webhook_load.sh [path/to/quillmoor] [duration, default 5s] [connections, default 50]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="${1:-$ROOT/build/quillmoor}"
DURATION="${2:-5s}"
CONNECTIONS="${3:-50}"
THREADS="${THREADS:-2}"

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

cat >"$SCRATCH/alerts.lua" <<'LUA'
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end
function init(args)
  counter = 0
end
request = function()
  counter = counter + 1
  local body = string.format(
    '{"alert": {"market_slug": "bench-market-%d", "outcome": "Yes", "usd_size": 1, "max_price": 0.5, ' ..
    '"source_id": "bench-%d-%d"}}', counter % 10, id, counter)
  return wrk.format("POST", "/alerts/quillmoor",
                    {["Content-Type"] = "application/json", ["X-Alert-Secret"] = "bench-alert-secret"}, body)
end
LUA

export ALERT_SECRET=bench-alert-secret DRY_RUN=true PAPER_TRADING_INITIAL_BALANCE=1000000000
export ZIVA_META_HOST="http://127.0.0.1:$META_PORT" ZIVA_HOST="http://127.0.0.1:9" ZIVA_DATA_HOST="http://127.0.0.1:9"
export ZIVA_WS_HOST="ws://127.0.0.1:9/ws/market" RELEASE_FEED_URL="http://127.0.0.1:9/releases/latest"
source "$ROOT/bench/start_program.sh"
trap 'kill -TERM "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; kill "$META_PID" 2>/dev/null || true; rm -rf "$WORK" "$SCRATCH"' EXIT

# One alert first: the webhook must accept it.
FIRST="$(curl -sS -X POST "$URL/alerts/quillmoor" -H 'Content-Type: application/json' \
  -H 'X-Alert-Secret: bench-alert-secret' \
  -d '{"alert": {"market_slug": "bench-market-0", "outcome": "Yes", "usd_size": 1, "max_price": 0.5, "source_id": "warm-up"}}')"
case "$FIRST" in
  *'"accepted":true'*) ;;
  *) echo "webhook_load: the first alert was not accepted: $FIRST" >&2; exit 1 ;;
esac

OUT="$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -s "$SCRATCH/alerts.lua" "$URL")"
echo "$OUT"
RPS="$(echo "$OUT" | awk '/Requests\/sec/ {print $2}')"
P99="$(echo "$OUT" | awk '$1 == "99%" {print $2}')"
BAD="$(echo "$OUT" | awk '/Non-2xx/ {print $NF}')"
echo
echo "POST /alerts/quillmoor (paper): ${RPS} alerts/s, p99 ${P99}, non-2xx ${BAD:-0}" \
  "(${CONNECTIONS} connections, ${THREADS} wrk threads, ${DURATION})"
