#!/usr/bin/env bash
# Idle cost of the running program: start-up time to a shown panel, resident memory
# after start, and CPU over a quiet period, on a private virtual X display.
# Usage: bench/idle-cost.sh [seconds] [tandrel options...]   (default: 60 --server)
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
binary="$top/build/tandrel"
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

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$app/stat"; }
before=$(cpu)
sleep "$seconds"
after=$(cpu)

printf 'start-up to a shown panel: %d ms\n' $(( (shown_ns - start_ns) / 1000000 ))
printf 'resident memory after start: %.1f MiB\n' "$(echo "$rss_kb / 1024" | bc -l)"
printf 'idle CPU over %d s: %.3f %% of a core\n' "$seconds" \
  "$(echo "($after - $before) * 100 / $ticks / $seconds" | bc -l)"
