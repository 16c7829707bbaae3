#!/usr/bin/env bash
# Prints the scale figures: 64 emulated panels in one service, 10 servers per panel holding
# trees; time until every tree is delivered, state-change latency under 100 changes a second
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
echo "--- idle CPU in one sitting, each place against inside"
grep -E '^(idle CPU, |  (inside|separate|isolated): median)' "$outputs/ratios" \
  || echo "  (no figures: see the run above)"
exit "$worst"
