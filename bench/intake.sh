#!/usr/bin/env bash
# Copier intake throughput and memory: parallel SMTP clients against the built binary in
# console mode, with a temporary data folder, in a private network namespace (needs root).
#
#   bench/intake.sh [path/to/ferrovane]
#
# For each (clients, messages per client, KB per message) it starts a fresh console, sends
# the load, and reports messages per second, MB per second and the service's peak resident
# memory (VmHWM). The 700 ms first-byte wait of each connection counts in the time.
set -euo pipefail
[ -n "${FERROVANE_BENCH_TRACE:-}" ] && set -x
here=$(cd "$(dirname "$0")" && pwd)
binary=${1:-$here/../build/release/src/ferrovane}
[ -x "$binary" ] || { echo "no binary at $binary (build it, or pass its path)"; exit 1; }
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")

if [ "${FERROVANE_BENCH_INSIDE:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "needs root (for unshare -n)"; exit 1; }
    exec unshare -n env FERROVANE_BENCH_INSIDE=1 "$0" "$binary"
fi

ip link set lo up
port=2525
work=$(mktemp -d /tmp/ferrovane-bench-XXXXXX)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

printf '%-22s %10s %10s %10s %12s %12s\n' "clients x msgs x KB" "msgs/s" "MB/s" "seconds" "peak RSS MB" "service CPU s"
for load in "1 200 100" "8 100 100" "4 5 20000"; do
    read -r clients count kb <<<"$load"
    rm -rf "$work/data"
    mkdir -p "$work/data/ferrovane"
    echo "{\"port\": $port, \"account\": \"bench@example.com\"}" >"$work/data/ferrovane/config.json"
    env -u NOTIFY_SOCKET ProgramData="$work/data" "$binary" console >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 100); do
        grep -q "Listening for the copier" "$work/data/ferrovane/log.txt" 2>/dev/null && break
        sleep 0.1
    done
    read -r messages megabytes seconds < <(python3 "$here/intake_client.py" 127.0.0.1 "$port" "$clients" "$count" "$kb")
    hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
    cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$pid/stat")
    kept=$( (find "$work/data/ferrovane/queue" "$work/data/ferrovane/failed" -name '*.eml' 2>/dev/null || true) | wc -l)
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
    [ "$kept" -eq "$messages" ] || echo "warning: $messages sent but $kept kept"
    awk -v l="$clients x $count x $kb" -v m="$messages" -v mb="$megabytes" -v s="$seconds" -v h="$hwm" -v c="$cpu" \
        'BEGIN { printf "%-22s %10.1f %10.1f %10.2f %12.1f %12.2f\n", l, m / s, mb / s, s, h / 1024, c }'
done
