#!/usr/bin/env bash
# Copier intake throughput and memory: parallel SMTP clients against the built binary in
# console mode, with a temporary data folder, in a private network namespace (needs root).
#
#   bench/intake.sh [path/to/ferrovane]
#
# Scenarios (clients x messages per client x KB per message):
#   a: 1 x 200 x 100 KiB   b: 8 x 100 x 100 KiB   c: 4 x 5 x 20 MiB   d: 8 x 500 x 100 KiB
# For each it starts a fresh console, sends the load, and reports messages per second, MB per
# second, the service's peak resident memory (VmHWM), its resident memory once idle again
# after the load (VmRSS) and the CPU seconds it used. The 700 ms first-byte wait of each
# connection counts in the time. The mailbox is named but has no sign-in, so the sender has
# nothing to deliver: the figures are the intake's.
#
#   bench/intake.sh [path/to/ferrovane] [scenario letters, default abcd]
set -euo pipefail
[ -n "${FERROVANE_BENCH_TRACE:-}" ] && set -x
here=$(cd "$(dirname "$0")" && pwd)
binary=${1:-$here/../build/release/src/ferrovane}
[ -x "$binary" ] || { echo "no binary at $binary (build it, or pass its path)"; exit 1; }
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")

if [ "${FERROVANE_BENCH_INSIDE:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "needs root (for unshare -n)"; exit 1; }
    exec unshare -n env FERROVANE_BENCH_INSIDE=1 "$0" "$binary" "${2:-abcd}"
fi
scenarios=${2:-abcd}

ip link set lo up
port=2525
work=$(mktemp -d /tmp/ferrovane-bench-XXXXXX)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

printf '%-24s %9s %8s %8s %12s %12s %14s\n' "clients x msgs x KB" "msgs/s" "MB/s" "seconds" "peak RSS MB" "idle RSS MB" "service CPU s"
for load in "a 1 200 100" "b 8 100 100" "c 4 5 20480" "d 8 500 100"; do
    read -r scenario clients count kb <<<"$load"
    case $scenarios in *"$scenario"*) ;; *) continue ;; esac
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
    # Idle again: the last scan is answered; give its connection a moment to be let go.
    sleep 2
    idle=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
    kept=$( (find "$work/data/ferrovane/queue" "$work/data/ferrovane/failed" -name '*.eml' 2>/dev/null || true) | wc -l)
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
    [ "$kept" -eq "$messages" ] || echo "warning: $messages sent but $kept kept"
    awk -v l="$scenario: $clients x $count x $kb" -v m="$messages" -v mb="$megabytes" -v s="$seconds" -v h="$hwm" \
        -v i="$idle" -v c="$cpu" \
        'BEGIN { printf "%-24s %9.1f %8.1f %8.2f %12.1f %12.1f %14.2f\n", l, m / s, mb / s, s, h / 1024, i / 1024, c }'
done
