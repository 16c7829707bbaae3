#!/usr/bin/env bash
# Prints the scale figures: 64 emulated panels in one service, 10 servers per panel holding
# trees; time until every tree is delivered (also with 256 panels and 512 servers, and for both
# sizes each place's ratio over inside), state-change latency under 100 changes a second
# spread over the panels, command round trip, idle CPU, wake-ups and resident memory, with their
# targets. Each place of the panel library is measured in a run of its own, one after the other
# (inside the service, in its shared host process, then in a host process per panel): two such
# stacks under load at once would be more than this machine holds. The figures of all three end
# side by side.
# Idle CPU is then measured in one sitting (idle_ratio.py): the three stacks idle side by side,
# measured in turn window by window, each place's idle CPU and wake-ups printed as a ratio to
# inside's, with their targets. The one idle window of each run above is there for reference: a
# figure of another sitting cannot be compared with it.
# Further arguments are passed to e2e_bench (see bench/e2e/run.sh).
# Exit status: the worst of the runs' (1 a target missed, 2 not measured).
set -uo pipefail
# 64 emulators, 640 servers and the service's links need more descriptors than a shell may give.
ulimit -n 4096 2>/dev/null || true
here=$(dirname "$0")
outputs=$(mktemp -d /tmp/alvorin-scale.XXXXXX)
trap 'rm -rf "$outputs"' EXIT

worst=0
for mode in inside separate isolated; do
  bash "$here/../e2e/run.sh" --panels 64 --servers 640 --rate 100 --changes 2000 \
      --state-target-ms 0.5 --cpu-target 0.35 --idle-seconds 20 "$@" --sdk-process "$mode" \
      | tee "$outputs/$mode"
  code=${PIPESTATUS[0]}
  [ "$code" -gt "$worst" ] && worst=$code
done
# The trees of 256 panels, each place in turn: only the time until every server holds its tree
# is compared (the other figures are the 64-panel runs').
ulimit -n 16384 2>/dev/null || true
for mode in inside separate isolated; do
  bash "$here/../e2e/run.sh" --panels 256 --servers 512 --rate 100 --changes 200 --commands 20 \
      --idle-seconds 1 "$@" --sdk-process "$mode" >"$outputs/$mode-256" 2>&1
  grep -E '^every tree' "$outputs/$mode-256" | sed "s/^/256 panels, $mode: /" \
    || echo "256 panels, $mode: no figures"
done

# Each place's time until every tree is delivered over inside's, with its target.
tree_ratios() {
  local suffix=$1 panels=$2 inside
  inside=$(grep -soE '^every tree delivered: [0-9]+' "$outputs/inside$suffix" | grep -oE '[0-9]+$')
  for mode in separate isolated; do
    local target=1.10 own
    [ "$mode" = isolated ] && target=1.50
    own=$(grep -soE '^every tree delivered: [0-9]+' "$outputs/$mode$suffix" | grep -oE '[0-9]+$')
    if [ -z "$inside" ] || [ -z "$own" ]; then
      echo "every tree delivered, $panels panels, $mode over inside: not measured"; continue
    fi
    awk -v a="$own" -v b="$inside" -v t="$target" -v m="$mode" -v p="$panels" 'BEGIN {
      r = a / b; printf "every tree delivered, %s panels, %s over inside: %.2fx (%d ms against %d ms); target <= %.2fx: %s\n", p, m, r, a, b, t, (r <= t ? "met" : "missed") }'
  done
}
/usr/bin/python3 "$here/idle_ratio.py" --bin-dir "$here/../../build-release/bin" \
  | tee "$outputs/ratios"
code=${PIPESTATUS[0]}
[ "$code" -gt "$worst" ] && worst=$code

echo
echo "=== side by side: the panel library inside the service, in its host process, in one per panel"
for mode in inside separate isolated; do
  echo "--- $mode"
  grep -E '^(every tree|state-change|command round|idle CPU|  alvorin|RSS)' "$outputs/$mode" \
    || echo "  (no figures: see the run above)"
done
echo "--- every tree delivered, each place against inside"
tree_ratios "" 64
tree_ratios "-256" 256
echo "--- idle CPU in one sitting, each place against inside"
grep -E '^(idle CPU, |  (inside|separate|isolated): median)' "$outputs/ratios" \
  || echo "  (no figures: see the run above)"
exit "$worst"
