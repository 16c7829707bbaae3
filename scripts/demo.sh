#!/usr/bin/env bash
# Installs what is missing, builds the service, and runs it in the foreground in a fresh temporary
# folder with its default settings file, showing its log as it grows. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset debug >/dev/null
cmake --build --preset debug --target alvorin

# The service keeps its settings and log beside its program file, so it runs from a copy.
folder=$(mktemp -d /tmp/alvorin-demo.XXXXXX)
cp build/bin/alvorin "$folder/"
touch "$folder/alvorin.log"
tail -n +1 -F "$folder/alvorin.log" &
tail_pid=$!
trap 'kill "$tail_pid" 2>/dev/null || true' EXIT

echo "Running $folder/alvorin in the foreground; its log follows. Press Ctrl+C to stop it."
"$folder/alvorin"
sleep 0.2
echo
echo "Stopped. Settings file: $folder/connection.ini   Log: $folder/alvorin.log"
