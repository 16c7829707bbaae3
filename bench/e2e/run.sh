#!/usr/bin/env bash
# Builds the release programs and prints the end-to-end figures (state-change latency, command
# round trip, idle CPU of the service). Arguments are passed to e2e_bench (see its --help).
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target e2e_bench alvorin alvorin-sdk-host panel-emulator alvorin-client paradox_sdk_api
exec build-release/bin/e2e_bench "$@"
