#!/usr/bin/env bash
# Load run against GET /ping on loopback: starts the built program on a free
# port, runs wrk for a bounded time and reports requests/s and p99 latency.
#   bench/ping_load.sh [path/to/quillmoor] [duration, default 5s] [connections, default 50]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="${1:-$ROOT/build/quillmoor}"
DURATION="${2:-5s}"
CONNECTIONS="${3:-50}"
THREADS="${THREADS:-2}"

command -v wrk >/dev/null || { echo "ping_load: wrk is not installed" >&2; exit 2; }

source "$ROOT/bench/start_program.sh"

OUT="$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$URL/ping")"
echo "$OUT"
RPS="$(echo "$OUT" | awk '/Requests\/sec/ {print $2}')"
P99="$(echo "$OUT" | awk '$1 == "99%" {print $2}')"
echo
echo "GET /ping: ${RPS} requests/s, p99 ${P99} (${CONNECTIONS} connections, ${THREADS} wrk threads, ${DURATION})"
