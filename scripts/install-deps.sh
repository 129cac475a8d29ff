#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Runs apt-get only for what is missing; needs root (or sudo) the first time.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config qt6-base-dev libpugixml-dev libre2-dev
          libgtest-dev xvfb xdotool)
packages+=(iproute2)  # ip and ss: the tests that bind port 11111 (tests/netns-run.sh)
# The private display (run.sh, the headless launcher), orvane-cli's line
# editing, and the checks of the package (lintian) and of its service
# (systemd-analyze).
packages+=(x11vnc xauth x11-utils libedit-dev lintian systemd)
packages+=(libexpat1-dev)
# The admin listener (Qt HttpServer, in Qt's own loop) and the service's
# readiness, watchdog and socket activation (sd_notify, sd_listen_fds).
# Qt HttpServer's CMake package requires Qt WebSockets' to be found.
packages+=(qt6-httpserver-dev qt6-websockets-dev libsystemd-dev)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
