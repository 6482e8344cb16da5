#!/usr/bin/env bash
# System calls per forwarded move on both sides, ours and (when installed) the peer's:
# strace -c -f attached to each side for a burst of 2000 moves at 1000 Hz, divided by the moves.
# Usage: bench/syscalls.sh [build directory with bench_InputLatency]   (default: build-d)
# It runs the whole bench once (about 50 s per program); the counts include what each
# side's loop does anyway over the burst (about 2.6 s).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$top/build-d}"
bench="$build/bench/bench_InputLatency"
[ -x "$bench" ] || { echo "build $bench first (cmake option TANDREL_BENCH)" >&2; exit 1; }
command -v strace >/dev/null || apt-get install -y --no-install-recommends strace >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bench" --strace-dir "$work" >"$work/figures.txt"

for program in ours peer; do
  [ -f "$work/$program-moves.txt" ] || { echo "$program: not measured"; continue; }
  moves=$(cat "$work/$program-moves.txt")
  for side in server client; do
    summary="$work/$program-$side.txt"
    [ -s "$summary" ] || { echo "$program $side: no strace summary"; continue; }
    # strace -c rows: % time, seconds, usecs/call, calls, [errors,] syscall.
    awk -v moves="$moves" -v who="$program $side" '
      $1 ~ /^[0-9.]+$/ && NF >= 5 {
        if ($NF == "total") total = $4; else { calls[$NF] = $4; failed[$NF] = (NF == 6) ? $5 : 0 }
      }
      END {
        printf "%-12s %6.2f syscalls per move (%d calls, %d moves):", who, total / moves, total, moves
        n = 0
        for (name in calls) if (calls[name] / moves >= 0.05) row[++n] = sprintf("%.2f %s", calls[name] / moves, name) \
          (failed[name] > 0 ? sprintf(" (%.2f failed)", failed[name] / moves) : "")
        # largest first
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (row[j] + 0 > row[i] + 0) { t = row[i]; row[i] = row[j]; row[j] = t }
        for (i = 1; i <= n; i++) printf "%s %s", (i > 1 ? "," : ""), row[i]
        printf "\n"
      }' "$summary"
  done
done
