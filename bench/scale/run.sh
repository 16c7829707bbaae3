#!/usr/bin/env bash
# Prints the scale figures: 64 emulated panels in one service, 10 servers per panel holding
# trees; time until every tree is delivered, state-change latency under 100 changes a second
# spread over the panels, command round trip, idle CPU, wake-ups and resident memory, with their
# targets; idle CPU is the median of three 30 s windows, each printed. Each place of the panel
# library is measured in a run of its own, one after the other (inside the service, in its shared
# host process, then in a host process per panel): two such stacks at once would need 128
# emulators and 1,280 servers, more than this machine holds. The figures of all three end side by
# side.
# Further arguments are passed to e2e_bench (see bench/e2e/run.sh).
# Exit status: the worst of the runs' (e2e_bench: 1 a target missed, 2 not measured).
set -uo pipefail
# 64 emulators, 640 servers and the service's links need more descriptors than a shell may give.
ulimit -n 4096 2>/dev/null || true
here=$(dirname "$0")
outputs=$(mktemp -d /tmp/alvorin-scale.XXXXXX)
trap 'rm -rf "$outputs"' EXIT

worst=0
for mode in inside separate isolated; do
  bash "$here/../e2e/run.sh" --panels 64 --servers 640 --rate 100 --changes 2000 \
      --state-target-ms 0.5 --cpu-target 0.35 --idle-seconds 30 --idle-rounds 3 "$@" --sdk-process "$mode" \
      | tee "$outputs/$mode"
  code=${PIPESTATUS[0]}
  [ "$code" -gt "$worst" ] && worst=$code
done

echo
echo "=== side by side: the panel library inside the service, in its host process, in one per panel"
for mode in inside separate isolated; do
  echo "--- $mode"
  grep -E '^(every tree|state-change|command round|idle CPU|  alvorin|RSS)' "$outputs/$mode" \
    || echo "  (no figures: see the run above)"
done
exit "$worst"
