#!/usr/bin/env bash
# Builds the release programs and prints the panel-side fault figures (command wait behind silent
# panels, stop time, reconnections of a flapping module, the log under a flood of state changes,
# the memory for a list of 20,000 zones). Arguments go to measure.py.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target alvorin alvorin-sdk-host panel-emulator alvorin-client paradox_sdk_api
exec /usr/bin/python3 bench/faults/measure.py --bin-dir build-release/bin "$@"
