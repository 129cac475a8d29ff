#!/usr/bin/env bash
# Builds the server and the command-line client orvane-cli (both in
# build-run/), and starts the server on the demo data. When the server starts,
# the script prints where orvane-cli is and a request to try with it.
#
# The server runs in build-run/demo/, a copy of demo/ made on the first run (the
# imports rewrite Data/globaldb.xml; the copy keeps the repository clean).
# Delete build-run/demo/ to start again from the demo data.
#
# With a display ($DISPLAY set) the operator window opens there. Without one,
# the window is put on a private virtual X display (scripts/orvane-display.sh:
# Xvfb with its own cookie, on a free display number) and shown through a VNC
# server that listens on 127.0.0.1 only, port 5900 (the next free one when
# another program holds it; the port is printed), and asks the password kept
# in ~/.config/orvane/vnc-password (made on the first run). Reach it from
# another machine with `ssh -L 5900:127.0.0.1:5900 this-host`, then a VNC
# viewer on localhost:5900. The window matters: error reports are modal boxes,
# and while one is open the server answers no request until the operator
# closes it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

extra=()
[ -z "${DISPLAY:-}" ] && extra=(x11vnc x11-utils xauth iproute2)
bash scripts/install-deps.sh "${extra[@]}"

cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF
cmake --build build-run --target OrvaneServer orvane-cli

workdir="$root/build-run/demo"
if [ ! -d "$workdir/Data" ]; then
  mkdir -p "$workdir"
  # Closed to other users: one who can open Data/ can hold its lock.
  (umask 077 && cp -r demo/Data "$workdir/")
fi
cd "$workdir"

if [ -z "${DISPLAY:-}" ]; then
  . "$root/scripts/orvane-display.sh"
  trap orvane_display_stop EXIT
  orvane_display_start || { echo "No private display could be started: the server is not started." >&2; exit 1; }
fi
cli="$root/build-run/cli/orvane-cli"
echo "Serving on TCP port 11111 from $workdir (Ctrl-C stops the server)."
echo "The command-line client is $cli; from another terminal, try:"
echo "  $cli get articles.article-cip=123.designation"
# The server runs as a child that this script waits for, so that Ctrl-C or a
# SIGTERM sent to the script alone stops the server and then the display.
"$root/build-run/app/OrvaneServer" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null' INT TERM
status=0
while kill -0 "$server_pid" 2>/dev/null; do
  wait "$server_pid" && status=0 || status=$?
done
exit "$status"
