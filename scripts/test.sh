#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite: in the debug build, in the
# address+undefined sanitizer build, and in the Windows x64 build under Wine (whose service tests
# use the debug build's emulator and client); the Windows x86 build is compiled, its library's
# exports checked; the short soak and the threaded unit tests run under the thread sanitizer; then
# every fuzz target runs for a bounded time (scripts/fuzz.sh); last, the x86 build's tests, service
# and package, and the x64 service with the x86 SDK host, run under Wine in an emulated Debian
# amd64 guest. Exits non-zero when anything fails, and also when the guest cannot run (no qemu,
# no image): a run that left out the x86 build has not tested it. ALVORIN_SKIP_GUEST=1 leaves the
# guest out on purpose; the summary then says so.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
declare -A outcome=()
failed=0

# One build: configure, build and test with the preset of that name.
run_preset() {
  local preset=$1
  echo "=== ${preset}: configure, build, test"
  if ! cmake --preset "$preset"; then outcome[$preset]="configure failed"; return 1; fi
  if ! cmake --build --preset "$preset" -j "$jobs"; then outcome[$preset]="build failed"; return 1; fi
  if ! ctest --preset "$preset" -j "$jobs"; then outcome[$preset]="tests failed"; return 1; fi
  outcome[$preset]="passed"
}

# The thread sanitizer on what runs on many threads at once: the short soak and a minute of the
# fault campaign (the real programs), the panel worker, the SDK's links, the SDK host's channel
# and its process (ended on one thread, waited for on another) and the server side. Only their
# targets are built.
run_tsan() {
  local targets=(alvorin alvorin-sdk-host panel-emulator alvorin-client paradox_sdk_api
                 session_test emulator_sdk_test emulator_sdk_host_test server_test
                 foundation_child_process_test foundation_outbox_test channel_child)
  local tests='^(soak_short|reload_end_to_end|chaos_campaign|PanelWorker|SdkWithEmulator|ChannelRead/SdkHostTest|ChildProcessTest|Outbox|ListenerTest|AttackTest|ProtocolTest|LoginDeadlineTest)'
  echo "=== tsan: configure, build, test (the short soak, the fault campaign, the threaded unit tests)"
  if ! cmake --preset tsan; then outcome[tsan]="configure failed"; return 1; fi
  if ! cmake --build --preset tsan -j "$jobs" --target "${targets[@]}"; then
    outcome[tsan]="build failed"; return 1
  fi
  # The programs that the soak and the end-to-end tests start write nowhere a test shows: every
  # report goes to a file of its process, shown here when a test fails.
  local reports=build-tsan/tsan-reports
  rm -rf "$reports" && mkdir -p "$reports"
  if ! TSAN_OPTIONS="${TSAN_OPTIONS:-} log_path=$PWD/$reports/report" \
       ctest --preset tsan -j "$jobs" -R "$tests"; then
    head -c 200000 "$reports"/report.* 2>/dev/null
    outcome[tsan]="tests failed"; return 1
  fi
  outcome[tsan]="passed"
}

# The x86 guest's image (tests/guest/image.py), made in the background while the other builds
# run when the cache has none of its recipe (about 9 minutes here beside them: unpacking and
# installing the packages, and the emulated first boot). Its output, the time of each part, is
# shown with the guest's run.
guest_logs=$(mktemp -d /tmp/alvorin-guest-logs.XXXXXX)
skip_guest=${ALVORIN_SKIP_GUEST:-0}
start_guest_image() {
  [ "$skip_guest" = 1 ] && return
  nice -n 10 python3 tests/guest/image.py >"$guest_logs/image.log" 2>&1 &
  guest_image_job=$!
}

# The x86 build's steps in the emulated guest (tests/guest), one test per step, once its image is
# made. Run last and alone: the guest's two emulated processors take both of this machine's cores,
# and its run is bounded in time. Where the guest cannot run, its tests are skipped, and that fails
# the command with the reason, unless ALVORIN_SKIP_GUEST=1 asked for it.
run_guest() {
  if [ "$skip_guest" = 1 ]; then
    outcome[x86-guest]="skipped on request (ALVORIN_SKIP_GUEST=1)"
    return 0
  fi
  case "${outcome[windows-x86]:-}" in
    passed|"tests failed") ;;
    *) outcome[x86-guest]="not run: no x86 build"; return 1 ;;
  esac
  echo "=== x86-guest: the x86 build under Wine in an emulated Debian amd64 guest"
  wait "$guest_image_job"
  local made=$?
  cat "$guest_logs/image.log"
  case "$made" in
    0|77) ;;
    *) outcome[x86-guest]="failed: the guest image was not made"; return 1 ;;
  esac
  if ! ctest --preset x86-guest; then outcome[x86-guest]="tests failed"; return 1; fi
  local skipped
  if ! skipped=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("skipped", ""))' \
                 build-windows-x86/guest-results/run.json); then
    outcome[x86-guest]="failed: the guest run left no results"
    return 1
  fi
  if [ -n "$skipped" ]; then
    outcome[x86-guest]="failed: skipped, $skipped (ALVORIN_SKIP_GUEST=1 leaves it out on purpose)"
    return 1
  fi
  outcome[x86-guest]=passed
}

if ! bash scripts/install-deps.sh; then
  echo "FAILED: installing the dependencies"
  exit 1
fi
start_guest_image
presets=(debug asan windows-x64 windows-x86)
for preset in "${presets[@]}"; do
  run_preset "$preset" || failed=1
done
run_tsan || failed=1
# Each fuzz target for 45 s under address+undefined: about 5 minutes with the build.
if bash scripts/fuzz.sh 45; then outcome[fuzz]="passed"; else outcome[fuzz]="failed"; failed=1; fi
run_guest || failed=1
wait  # the image's maker, when the guest did not run
rm -rf "$guest_logs"

echo
echo "=== Summary"
for preset in "${presets[@]}" x86-guest tsan fuzz; do
  printf '  %-12s %s\n' "$preset" "${outcome[$preset]:-not run}"
done
if [ "$failed" -ne 0 ]; then
  echo "FAILED"
  exit 1
fi
if [ "$skip_guest" = 1 ]; then
  echo "All tests passed, the x86 guest skipped on request."
else
  echo "All tests passed."
fi
