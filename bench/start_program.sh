# Sourced by the load scripts: starts the built program "$BIN" on a free
# loopback port in a scratch folder that is its working folder and its data
# folder (settings file, state files, strategy and model-health stores, trading
# history: nothing is read from or written to the checkout's data/), waits
# until it answers /healthz, and stops it (and removes the folder) when the
# script exits. Sets PORT, URL, PID and WORK.

if [ ! -x "$BIN" ]; then
  echo "$(basename "$0"): no program at $BIN (build it first, e.g. ./run_prod builds build/quillmoor)" >&2
  exit 2
fi
BIN="$(realpath "$BIN")"

# A port the kernel hands out now is free for the program a moment later.
PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
URL="http://127.0.0.1:$PORT"
WORK="$(mktemp -d)"
# STATE_SEED: a folder whose files are the state's files at the start.
if [ -n "${STATE_SEED:-}" ]; then
  mkdir -p "$WORK/data"
  cp -r "$STATE_SEED"/. "$WORK/data/"
fi
# PROGRAM_CPUS: run the program pinned to these cores (taskset -c).
PIN=()
if [ -n "${PROGRAM_CPUS:-}" ]; then PIN=(taskset -c "$PROGRAM_CPUS"); fi
mkdir -p "$WORK/data"
(cd "$WORK" && exec env LOG_LEVEL=WARNING HOST=127.0.0.1 PORT="$PORT" QUILLMOOR_USE_USER_DATA_DIR=1 \
  QUILLMOOR_USER_DATA_DIR="$WORK/data" QUILLMOOR_ENV_FILE="$WORK/data/.env" STATE_PATH="$WORK/data/state.json" \
  TRADING_HISTORY_PATH="$WORK/data/trading_history.json" "${PIN[@]}" "$BIN" >/dev/null 2>&1) &
PID=$!
trap 'kill -TERM "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$WORK"' EXIT

for _ in $(seq 1 ${START_WAIT_STEPS:-200}); do
  if curl -fsS "$URL/healthz" >/dev/null 2>&1; then break; fi
  sleep 0.05
done
curl -fsS "$URL/healthz" >/dev/null || { echo "$(basename "$0"): the program did not come up" >&2; exit 1; }
