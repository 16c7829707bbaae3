#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang, address+undefined sanitizers) and runs each
# for a bounded time, starting from its seed corpus in fuzz/<target>/corpus. New inputs go to a
# scratch folder, never into the repository. Prints the executions per target; exits non-zero on
# any finding (the crashing input is kept in the scratch folder and named in the output).
#   scripts/fuzz.sh [seconds per target, default 45]
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-45}
# A fixed seed and a cap on the executions make the run repeatable: CI replays a stretch of the
# search that has been run to its end before, so a finding there is a change in the code, not
# luck. Longer searches by hand: ALVORIN_FUZZ_SEED=0 (random) and ALVORIN_FUZZ_UNCAPPED=1.
seed=${ALVORIN_FUZZ_SEED:-1}
declare -A max_runs=()
if [ -z "${ALVORIN_FUZZ_UNCAPPED:-}" ]; then
  max_runs=([control]=60000 [documents]=30000 [frames]=40000 [module_link]=12000 [settings]=8000)
fi
jobs=$(nproc 2>/dev/null || echo 2)
targets=()
for folder in fuzz/*/; do
  [ -f "${folder}CMakeLists.txt" ] && targets+=("$(basename "$folder")")
done

if ! cmake --preset fuzz >/dev/null; then echo "FAILED: configuring the fuzz build"; exit 1; fi
if ! cmake --build --preset fuzz -j "$jobs" --target "${targets[@]/%/_fuzz}"; then
  echo "FAILED: building the fuzz targets"
  exit 1
fi

scratch=$(mktemp -d -t alvorin-fuzz.XXXXXX)
declare -A outcome=()
failed=0
for target in "${targets[@]}"; do
  mkdir -p "$scratch/$target/corpus" "$scratch/$target/findings"
  log="$scratch/$target/fuzz.log"
  echo "=== fuzz ${target}: ${seconds} s"
  # The corpus folder given first receives new inputs: the scratch one, so the seeds stay as they
  # are. A run that hangs is a finding too (-timeout per input); the outer timeout only guards CI.
  timeout $((seconds + 120)) "build-fuzz/bin/${target}_fuzz" \
    -seed="$seed" -max_total_time="$seconds" ${max_runs[$target]:+-runs=${max_runs[$target]}} \
    -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$scratch/$target/findings/" \
    "$scratch/$target/corpus" "fuzz/$target/corpus" >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  if [ "$status" -ne 0 ]; then
    failed=1
    outcome[$target]="FINDING (exit ${status}) after ${runs:-?} executions; see $log"
    grep -E "ERROR|SUMMARY|Test unit written" "$log" | head -5
  else
    outcome[$target]="${runs} executions, no finding"
  fi
done

echo
echo "=== Fuzzing summary (${seconds} s per target)"
for target in "${targets[@]}"; do
  printf '  %-12s %s\n' "$target" "${outcome[$target]}"
done
if [ "$failed" -ne 0 ]; then
  echo "FAILED: the fuzzers found faults; inputs and logs are in $scratch"
  exit 1
fi
rm -rf "$scratch"
