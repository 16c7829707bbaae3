#!/usr/bin/env bash
# Runs a program of the Windows build under Wine's 64-bit loader, in the prefix named by
# WINEPREFIX (a private one per build, never the user's), without Wine's debug output unless
# WINE_RUN_DEBUG names channels.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name a private Wine prefix of the build}"
export WINEDEBUG="${WINE_RUN_DEBUG:--all}"
# No Mono or Gecko: a new prefix would otherwise ask to install them.
export WINEDLLOVERRIDES="mscoree,mshtml="
exec /usr/lib/wine/wine64 "$@"
