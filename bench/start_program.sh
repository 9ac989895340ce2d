# Sourced by the load scripts: starts the built program "$BIN" on a free
# loopback port with its state in a scratch folder, waits until it answers
# /healthz, and stops it (and removes the folder) when the script exits.
# Sets PORT, URL and PID.

if [ ! -x "$BIN" ]; then
  echo "$(basename "$0"): no program at $BIN (build it first, e.g. ./run_prod builds build/quillmoor)" >&2
  exit 2
fi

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
env LOG_LEVEL=WARNING HOST=127.0.0.1 PORT="$PORT" STATE_PATH="$WORK/data/state.json" \
  "${PIN[@]}" "$BIN" >/dev/null 2>&1 &
PID=$!
trap 'kill -TERM "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$WORK"' EXIT

for _ in $(seq 1 ${START_WAIT_STEPS:-200}); do
  if curl -fsS "$URL/healthz" >/dev/null 2>&1; then break; fi
  sleep 0.05
done
curl -fsS "$URL/healthz" >/dev/null || { echo "$(basename "$0"): the program did not come up" >&2; exit 1; }
