#!/usr/bin/env bash
# Prints the scale figures: 64 emulated panels in one service, 10 servers per panel holding
# trees; time until every tree is delivered, state-change latency under 100 changes a second
# spread over the panels, command round trip, idle CPU and resident memory, with their targets.
# Further arguments are passed to e2e_bench (see bench/e2e/run.sh).
set -euo pipefail
# 64 emulators, 640 servers and the service's links need more descriptors than a shell may give.
ulimit -n 4096 2>/dev/null || true
exec bash "$(dirname "$0")/../e2e/run.sh" --panels 64 --servers 640 --rate 100 --changes 2000 \
    --state-target-ms 0.5 --cpu-target 0.35 --idle-seconds 30 "$@"
