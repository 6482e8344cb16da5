#!/usr/bin/env bash
# Idle cost of the running program: start-up time to a shown panel, resident memory
# after start, and CPU, wake-ups and (with strace installed) system calls over a quiet
# period, on a private virtual X display.
# Usage: bench/idle-cost.sh [seconds] [tandrel options...]   (default: 60 --server)
#   TANDREL_BINARY=path  the program to measure (default: build/tandrel)
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
binary="${TANDREL_BINARY:-$top/build/tandrel}"
seconds="${1:-60}"
shift || true
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(--server --port 24870)

work="$(mktemp -d)"
cleanup() {
  [ -n "${app:-}" ] && kill "$app" 2>/dev/null || true
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work"

start_ns=$(date +%s%N)
"$binary" "${options[@]}" 2>"$work/log" &
app=$!
until xwininfo -root -tree 2>/dev/null | grep -q '"Tandrel": ("tandrel"'; do
  sleep 0.005
  kill -0 "$app" 2>/dev/null || { cat "$work/log"; exit 1; }
done
shown_ns=$(date +%s%N)
sleep 1
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$app/status")

# On-CPU nanoseconds and times scheduled in, summed over the threads (the scheduler's own
# account: the tick counts of /proc/PID/stat are 10 ms coarse).
schedstat() { cat /proc/"$app"/task/*/schedstat | awk '{ns += $1; runs += $3} END {printf "%d %d\n", ns, runs}'; }
read -r ns0 runs0 < <(schedstat)
sleep "$seconds"
read -r ns1 runs1 < <(schedstat)

printf 'start-up to a shown panel: %d ms\n' $(( (shown_ns - start_ns) / 1000000 ))
printf 'resident memory after start: %.1f MiB\n' "$(echo "$rss_kb / 1024" | bc -l)"
printf 'idle CPU over %d s: %.3f %% of a core\n' "$seconds" "$(echo "($ns1 - $ns0) / 10000000 / $seconds" | bc -l)"
printf 'wake-ups: %.1f a second\n' "$(echo "($runs1 - $runs0) / $seconds" | bc -l)"
if command -v strace >/dev/null; then
  # Counted separately: strace slows every call it sees, so the figures above are taken
  # without it.
  timeout -s INT 10 strace -c -f -p "$app" -o "$work/strace" 2>/dev/null || true
  awk 'NR > 2 && $NF != "total" && $4 ~ /^[0-9]+$/ {printf "  %-16s %6.1f a second\n", $NF, $4 / 10}' "$work/strace"
fi
