#!/usr/bin/env bash
# Builds the server and starts it on the demo data.
#
# The server runs in build-run/demo/, a copy of demo/ made on the first run (the
# imports rewrite Data/globaldb.xml; the copy keeps the repository clean).
# Delete build-run/demo/ to start again from the demo data.
#
# With a display ($DISPLAY set) the operator window opens there. Without one,
# the window is put on a virtual X display (Xvfb) and shown through a VNC
# server that listens on 127.0.0.1 only, port 5900: reach it from another
# machine with `ssh -L 5900:127.0.0.1:5900 this-host`, then a VNC viewer on
# localhost:5900. The window matters: error reports are modal boxes, and while
# one is open the server answers no request until the operator closes it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

extra=()
[ -z "${DISPLAY:-}" ] && extra=(x11vnc x11-utils)
bash scripts/install-deps.sh "${extra[@]}"

cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF
cmake --build build-run --target OrvaneServer

workdir="$root/build-run/demo"
if [ ! -d "$workdir/Data" ]; then
  mkdir -p "$workdir"
  cp -r demo/Data "$workdir/"
fi
cd "$workdir"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

if [ -z "${DISPLAY:-}" ]; then
  display=":${ORVANE_DISPLAY:-77}"
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp &
  pids+=($!)
  export DISPLAY="$display"
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  x11vnc -display "$display" -localhost -rfbport 5900 -forever -shared -quiet -bg -o /dev/null \
    >/dev/null 2>&1 || echo "x11vnc did not start: the window is on $display only"
  echo "No display: the window is on the virtual display $display, shown by VNC on 127.0.0.1:5900."
fi
echo "Serving on TCP port 11111 from $workdir (Ctrl-C stops the server)."
"$root/build-run/app/OrvaneServer"
