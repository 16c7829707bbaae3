#!/usr/bin/env bash
# Makes the build's private Wine prefix ready ("up") or ends it ("down").
#
# Up starts the prefix's wineserver as persistent: Wine ends every service process as soon as no
# ordinary Wine process is left (a service never outlives the command that started it), unlike
# Windows; a persistent server keeps the services running between the tests' commands.
#
# The services inherit the service manager's debug channels and standard error: what their
# ReportEventW calls receive (Wine's eventlog channel) goes to eventlog-trace.txt in the prefix,
# where the tests read the service's Event Log entries.
#
# Where ALVORIN_WINE_PREFIX_TEMPLATE names a prefix made before (the emulated x86 guest's, where
# making one takes minutes), a new prefix starts as a copy of it.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name a private Wine prefix of the build}"
wineserver=/usr/lib/wine/wineserver
case "${1:-}" in
  up)
    # The server and the prefix's system processes outlive this script: none may hold its
    # output, or whoever reads that output (ctest, a pipe) would wait for them to end.
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w
    template=${ALVORIN_WINE_PREFIX_TEMPLATE:-}
    if [ -n "$template" ] && [ ! -e "$WINEPREFIX" ]; then
      mkdir -p "$(dirname "$WINEPREFIX")"
      cp -a "$template" "$WINEPREFIX"
    fi
    mkdir -p "$WINEPREFIX"
    "$wineserver" -p </dev/null >/dev/null 2>&1
    # The first program run in a new prefix makes it: Wine runs wineboot itself, once (a second,
    # explicit wineboot could start a second service manager).
    WINE_RUN_DEBUG=-all,+eventlog "$(dirname "$0")/wine-run.sh" cmd.exe /c exit \
      </dev/null >/dev/null 2>>"$WINEPREFIX/eventlog-trace.txt" ;;
  down)
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w ;;
  *)
    echo "usage: $0 up|down" >&2; exit 2 ;;
esac
