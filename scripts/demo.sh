#!/usr/bin/env bash
# The demo: an emulated panel, the service linked to it and a client that plays a Kestrum server,
# with a short live scenario narrated in one terminal. Installs and builds what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset debug >/dev/null
cmake --build --preset debug --target alvorin alvorin-client panel-emulator paradox_sdk_api
bin=$PWD/build/bin

folder=$(mktemp -d /tmp/alvorin-demo.XXXXXX)
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
panel_port=$(free_port)
control_port=$(free_port)
local_port=$(free_port)
status_port=$(free_port)

bold=$(tput bold 2>/dev/null || true)
plain=$(tput sgr0 2>/dev/null || true)
step() { printf '\n%s==> %s%s\n' "$bold" "$*" "$plain"; }
panel() { "$bin/panel-emulator" ctl --control-port "$control_port" "$@" >/dev/null; }
server() { "$bin/alvorin-client" --port "$local_port" --panel 1 --login 9627 --password vintare "$@"; }
prefix() { sed -u "s/^/  $1 /"; }

step "An emulated MG5050 panel listens on 127.0.0.1:$panel_port"
"$bin/panel-emulator" --port "$panel_port" --control-port "$control_port" > >(prefix "[panel]  ") &
pids+=($!)
sleep 0.5

step "alvorin starts in $folder, with a settings file for that panel; servers connect on port $local_port, its status shows on port $status_port"
cp "$bin/alvorin" "$bin/alvorin-sdk-host" "$bin/libParadoxAPI.so" "$folder/"
printf '%s\n' "#Alvorin utility ini file" "#Connection settings to Paradox server:" \
  "host	127.0.0.1" "port	$panel_port" "panel_id	1" "login	9627" "password	vintare" \
  "#Local settings:" "local_port	$local_port" "status_port	$status_port" > "$folder/connection.ini"
(cd "$folder" && exec ./alvorin) &
pids+=($!)
sleep 1.5

step "A Kestrum server (alvorin-client watch) logs in for panel 1: it gets the object tree, then every change"
server watch > >(prefix "[server] ") 2>&1 &
pids+=($!)
sleep 2

step "Someone opens zone 2 (Salon): the server sees its state change"
panel zone 2 open; sleep 2
step "The server arms area 1 (alvorin-client arm 1); the panel executes it and the new state comes back"
server arm 1; sleep 2
step "Zone 2 closes again"
panel zone 2 close; sleep 2
step "The panel reports a trouble: the text reaches the server once"
panel trouble add "AC power failure"; sleep 3
panel trouble clear
step "The panel's network link drops: the server is told the link is lost"
panel link drop; sleep 3
step "The link is back: alvorin reconnects by itself, reads the panel again and sends the states"
panel link accept; sleep 4
step "The server disarms area 1 and switches PGM output 1 on"
server disarm 1; server pgm 1 on; sleep 2

step "What an operator sees of it all (alvorin-client status --status-port $status_port)"
"$bin/alvorin-client" status --status-port "$status_port" | prefix "[status] "

step "The last lines of alvorin's log ($folder/alvorin.log):"
tail -n 12 "$folder/alvorin.log" | prefix "[log]    "
step "Stopping everything"
