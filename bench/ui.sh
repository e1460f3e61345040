#!/usr/bin/env bash
# The setup server under load: "/api/status" asked by 1 and 8 concurrent clients while the
# queue holds 0 and 10,000 scans, against the built binary in console mode with a temporary
# data folder, in a private network namespace (needs root).
#
#   bench/ui.sh [path/to/ferrovane]
#
# Reports requests per second, median and p99 latency, and the service's peak resident
# memory (VmHWM) over each run. The mailbox is "signed in" without a token, so the sender
# leaves the queue alone and every document counts the whole queue.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=${1:-$here/../build/release/src/ferrovane}
[ -x "$binary" ] || { echo "no binary at $binary (build it, or pass its path)"; exit 1; }
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")

if [ "${FERROVANE_BENCH_INSIDE:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "needs root (for unshare -n)"; exit 1; }
    exec unshare -n env FERROVANE_BENCH_INSIDE=1 "$0" "$binary"
fi

ip link set lo up
work=$(mktemp -d /tmp/ferrovane-bench-XXXXXX)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

printf '%-8s %-8s %10s %10s %10s %12s\n' "queue" "clients" "req/s" "p50 ms" "p99 ms" "peak RSS MB"
for queue in 0 10000; do
    rm -rf "$work/data"
    mkdir -p "$work/data/ferrovane/queue"
    echo '{"port": 2525, "account": "bench@example.com"}' >"$work/data/ferrovane/config.json"
    python3 - "$work/data/ferrovane/queue" "$queue" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    name = os.path.join(folder, "20260105-100000.%09d-bench" % i)
    with open(name + ".eml", "w") as f:
        f.write("Subject: bench %d\r\n\r\nscan\r\n" % i)
    with open(name + ".json", "w") as f:
        f.write('{"rcpts":["someone@example.com"],"received":"2026-01-05T10:00:00Z","tries":0}')
PY
    env -u NOTIFY_SOCKET ProgramData="$work/data" "$binary" console >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 100); do
        curl -s -o /dev/null http://127.0.0.1:2526/api/status && break
        sleep 0.1
    done
    for load in "1 400" "8 100"; do
        read -r clients count <<<"$load"
        read -r rps p50 p99 < <(python3 "$here/ui_client.py" 127.0.0.1 2526 "$clients" "$count")
        hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
        awk -v q="$queue" -v c="$clients" -v r="$rps" -v a="$p50" -v b="$p99" -v h="$hwm" \
            'BEGIN { printf "%-8s %-8s %10.1f %10.2f %10.2f %12.1f\n", q, c, r, a, b, h / 1024 }'
    done
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
done
