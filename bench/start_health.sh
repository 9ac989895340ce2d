#!/usr/bin/env bash
# Start-up time and idle memory: starts the built program RUNS times in a
# scratch folder (a first start each time: the settings file and the state
# files are created), measures the time from the start to the first answer
# 200 of GET /healthz, and after the last start lets it idle IDLE seconds and
# reads its resident memory. Every outside address points at a closed
# loopback port, so nothing leaves the machine.
#   bench/start_health.sh [path/to/quillmoor] [runs, default 10] [idle seconds, default 10]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="${1:-$ROOT/build/quillmoor}"
RUNS="${2:-10}"
IDLE="${3:-10}"

if [ ! -x "$BIN" ]; then
  echo "start_health: no program at $BIN (build it first, e.g. ./run_prod builds build/quillmoor)" >&2
  exit 2
fi

BIN="$(realpath "$BIN")"
exec python3 - "$BIN" "$RUNS" "$IDLE" <<'PY'
import os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time, urllib.request

bin_path, runs, idle = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

closed = f"127.0.0.1:{free_port()}"  # nothing listens there

def start(work):
    port = free_port()
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "LOG_LEVEL": "WARNING",
        # The scratch folder is the working folder and the data folder: every
        # store, the settings file included, lies in it, none in the checkout.
        "QUILLMOOR_USE_USER_DATA_DIR": "1", "QUILLMOOR_USER_DATA_DIR": f"{work}/data",
        "QUILLMOOR_ENV_FILE": f"{work}/data/.env", "STATE_PATH": f"{work}/data/state.json",
        "TRADING_HISTORY_PATH": f"{work}/data/trading_history.json", "HOST": "127.0.0.1", "PORT": str(port),
        "ZIVA_WS_HOST": f"ws://{closed}/ws/market",
    }
    for key in ("ZIVA_HOST", "ZIVA_META_HOST", "ZIVA_DATA_HOST", "ZIVA_RELAYER_HOST", "PUSD_RPC_ENDPOINTS",
                "RELEASE_FEED_URL", "OPENROUTER_BASE_URL", "TELEGRAM_API_BASE_URL", "NEWS_AGGREGATOR_BASE_URL"):
        env[key] = f"http://{closed}"
    began = time.perf_counter()
    proc = subprocess.Popen([bin_path], cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}/healthz"
    while True:
        try:
            with urllib.request.urlopen(url, timeout=2) as r:
                if r.status == 200:
                    return proc, time.perf_counter() - began
        except OSError:
            pass
        if proc.poll() is not None:
            sys.exit(f"start_health: the program ended with {proc.returncode} before answering")
        if time.perf_counter() - began > 30:
            proc.kill()
            sys.exit("start_health: no answer within 30 s")
        time.sleep(0.002)

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

times = []
for i in range(runs):
    work = tempfile.mkdtemp(prefix="quillmoor-bench-")
    proc, took = start(work)
    times.append(took * 1000)
    if i == runs - 1:
        time.sleep(idle)
        rss = rss_kib(proc.pid)
    proc.send_signal(signal.SIGTERM)
    proc.wait()
    shutil.rmtree(work, ignore_errors=True)

print(f"start -> /healthz over {runs} first starts: median {statistics.median(times):.1f} ms, "
      f"min {min(times):.1f} ms, max {max(times):.1f} ms")
print(f"idle resident memory after {idle:g} s: {rss / 1024:.1f} MiB")
PY
