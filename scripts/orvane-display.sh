# A private virtual display for the operator's window, shown through VNC.
#
# Sourced (not run) by scripts/run.sh and by the headless launcher
# orvane-headless, so that both put the window on a display of the same kind:
#
#   . orvane-display.sh
#   orvane_display_start || exit 1   # sets DISPLAY and XAUTHORITY, starts Xvfb and x11vnc
#   ...                              # X clients started now use the private display
#   orvane_display_stop              # ends both servers, removes the cookie
#
# What makes the display private:
# - Xvfb takes a free display number itself (-displayfd) and admits only the
#   clients that present a random cookie (-auth), kept in a folder of mode 0700
#   with a file of mode 0600. The cookie never appears on a command line.
# - Before anything uses it, the display is checked to be the one started
#   here: the number that this Xvfb reported, served by this Xvfb's process,
#   admitting the cookie and refusing a client without it. Another user's X
#   server on that number, or one that admits anybody, is refused.
# - x11vnc listens on 127.0.0.1 only, asks the password kept in
#   ORVANE_VNC_PASSWORD_FILE (default ~/.config/orvane/vnc-password, created
#   on first use with a random password, readable by its owner only) and
#   takes no remote-control command (-noremote).
#
# Variables read: ORVANE_VNC_PORT (the first port tried, default 5900; when
# another program holds it, VNC takes the next free one and says which on
# standard error), ORVANE_VNC_PASSWORD_FILE, ORVANE_DISPLAY_GEOMETRY (default
# 1024x768x24), ORVANE_DISPLAY_ANSWER_TIMEOUT (seconds an X server is given to
# answer the check of its display; default 10).
# Variables set by orvane_display_start: DISPLAY, XAUTHORITY (exported),
# ORVANE_DISPLAY_DIR, ORVANE_XVFB_PID, ORVANE_VNC_PID, ORVANE_VNC_PORT_USED.

# The password file's path (not created).
orvane_vnc_password_file() {
  printf '%s\n' "${ORVANE_VNC_PASSWORD_FILE:-${XDG_CONFIG_HOME:-$HOME/.config}/orvane/vnc-password}"
}

# Makes sure the password file exists, belongs to this user and is readable by
# this user only; creates it with a random password of 8 characters (the
# length VNC authentication uses) when it is missing.
orvane_vnc_password_ensure() {
  local file
  file=$(orvane_vnc_password_file)
  if [ ! -e "$file" ]; then
    (umask 077 && mkdir -p "$(dirname "$file")" &&
      head -c 6 /dev/urandom | base64 >"$file") || {
      echo "orvane-display: cannot create the VNC password file $file" >&2
      return 1
    }
    echo "orvane-display: new VNC password in $file (readable by $(id -un) only)" >&2
  fi
  if [ ! -f "$file" ] || [ -L "$file" ] || [ "$(stat -c %u "$file")" != "$(id -u)" ]; then
    echo "orvane-display: $file is not a plain file of $(id -un): refused" >&2
    return 1
  fi
  chmod 600 "$file"
  [ -s "$file" ] || { echo "orvane-display: $file is empty: refused" >&2; return 1; }
}

# Succeeds when the display $1 is served by the Xvfb of process $2, admits
# the cookie in the authority file $3 and refuses a client without it.
orvane_display_verify() {
  local display=$1 pid=$2 auth=$3 number socket answer=${ORVANE_DISPLAY_ANSWER_TIMEOUT:-10}
  number=${display#:}
  socket=/tmp/.X11-unix/X$number
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "orvane-display: the X server of $display (process $pid) is not running" >&2
    return 1
  fi
  # The display's socket must be held by that process: another server on
  # the number would hold it instead.
  if ! ss -xlpH 2>/dev/null |
       awk -v s="$socket" -v p="pid=$pid," '($5 == s || $5 == "@" s) && index($0, p) { f = 1 } END { exit !f }'; then
    echo "orvane-display: $display is not served by process $pid" >&2
    return 1
  fi
  # Each client is given a time to be answered: a server that takes the
  # connection and never answers would otherwise hold the start for good.
  if ! XAUTHORITY=$auth timeout "$answer" xdpyinfo -display "$display" >/dev/null 2>&1; then
    echo "orvane-display: $display does not admit our cookie (or did not answer within $answer s)" >&2
    return 1
  fi
  if XAUTHORITY=/dev/null timeout "$answer" xdpyinfo -display "$display" >/dev/null 2>&1; then
    echo "orvane-display: $display admits clients without a cookie: not ours" >&2
    return 1
  fi
}

orvane_display_start() {
  local geometry=${ORVANE_DISPLAY_GEOMETRY:-1024x768x24}
  local port=${ORVANE_VNC_PORT:-5900}
  local dir auth number="" cookie password tool
  for tool in Xvfb xauth xdpyinfo x11vnc ss; do
    command -v "$tool" >/dev/null || { echo "orvane-display: $tool is not installed" >&2; return 1; }
  done
  orvane_vnc_password_ensure || return 1
  password=$(orvane_vnc_password_file)

  dir=$(umask 077 && mktemp -d "${TMPDIR:-/tmp}/orvane-display.XXXXXX") || return 1
  ORVANE_DISPLAY_DIR=$dir
  auth=$dir/Xauthority
  cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  # The X server loads every entry of its authority file whatever its display
  # number, so the entry is made before the number is known; the clients'
  # entry for the real number is added once Xvfb has told it. Commands go to
  # xauth on its standard input, never on its command line.
  (umask 077 && : >"$auth" && printf 'add :0 MIT-MAGIC-COOKIE-1 %s\n' "$cookie" | xauth -q -f "$auth" source -) || {
    echo "orvane-display: xauth could not write $auth" >&2; orvane_display_stop; return 1; }

  mkfifo -m 600 "$dir/displayfd"
  Xvfb -displayfd 3 -auth "$auth" -nolisten tcp -screen 0 "$geometry" \
    3>"$dir/displayfd" >"$dir/Xvfb.log" 2>&1 &
  ORVANE_XVFB_PID=$!
  read -r -t 20 number <"$dir/displayfd" || true
  if ! [[ $number =~ ^[0-9]+$ ]]; then
    echo "orvane-display: Xvfb reported no display number; its output:" >&2
    sed 's/^/  /' "$dir/Xvfb.log" >&2
    orvane_display_stop
    return 1
  fi
  printf 'add :%s MIT-MAGIC-COOKIE-1 %s\n' "$number" "$cookie" | xauth -q -f "$auth" source - || {
    orvane_display_stop; return 1; }
  if ! orvane_display_verify ":$number" "$ORVANE_XVFB_PID" "$auth"; then
    orvane_display_stop
    return 1
  fi
  export DISPLAY=":$number" XAUTHORITY=$auth

  # The VNC port is the first free one from ORVANE_VNC_PORT upward: any local
  # user may listen on 127.0.0.1:5900 before us, and the display, with the
  # server's window on it, must start all the same. x11vnc takes the port
  # itself, so no other program can take it between a check and the listen;
  # when every port of the span it probes is taken, the next span is tried,
  # never past the last port.
  local span=201 start=$port  # span: the ports one x11vnc -autoport probes
  while :; do
    orvane_vnc_start "$start" "$password" "$dir"
    [ -n "$ORVANE_VNC_PORT_USED" ] && break
    if ! grep -q 'could not obtain listening port' "$dir/x11vnc.log" ||
       [ $((start + 2 * span - 1)) -gt 65535 ]; then
      echo "orvane-display: x11vnc did not listen on 127.0.0.1 (port $port or a free one after it); its output:" >&2
      tail -n 20 "$dir/x11vnc.log" | sed 's/^/  /' >&2
      orvane_display_stop
      return 1
    fi
    start=$((start + span))
  done
  if [ "$ORVANE_VNC_PORT_USED" != "$port" ]; then
    echo "orvane-display: 127.0.0.1:$port is in use by another program; VNC takes 127.0.0.1:$ORVANE_VNC_PORT_USED instead" >&2
  fi
  echo "orvane-display: the window is on the private display $DISPLAY, shown by VNC on 127.0.0.1:$ORVANE_VNC_PORT_USED;" \
       "the VNC password is in $password" >&2
}

# Starts x11vnc on the display with the password file $2, listening on the
# first free port of 127.0.0.1 from $1 on, its output in $3/x11vnc.log. Sets
# ORVANE_VNC_PID, and ORVANE_VNC_PORT_USED to the port it listens on; when it
# listens on none, ORVANE_VNC_PORT_USED is empty and x11vnc has ended.
orvane_vnc_start() {
  local start=$1 password=$2 dir=$3
  x11vnc -display "$DISPLAY" -auth "$XAUTHORITY" -localhost -listen 127.0.0.1 -noipv6 \
    -autoport "$start" -passwdfile "$password" -noremote -forever -shared \
    >"$dir/x11vnc.log" 2>&1 &
  ORVANE_VNC_PID=$!
  ORVANE_VNC_PORT_USED=""
  for _ in $(seq 100); do
    ORVANE_VNC_PORT_USED=$(sed -n 's/^PORT=\([0-9]*\)$/\1/p' "$dir/x11vnc.log" | head -n 1)
    [ -n "$ORVANE_VNC_PORT_USED" ] && return 0
    kill -0 "$ORVANE_VNC_PID" 2>/dev/null || break
    sleep 0.1
  done
  # No port: x11vnc has ended, or is ended now.
  kill "$ORVANE_VNC_PID" 2>/dev/null || true
  wait "$ORVANE_VNC_PID" 2>/dev/null || true
  ORVANE_VNC_PID=""
}

# Ends x11vnc and Xvfb (those started by orvane_display_start, by their
# process ids) and removes the cookie's folder.
orvane_display_stop() {
  local pid
  # Written so that it also runs to its end under `set -e`.
  for pid in ${ORVANE_VNC_PID:-} ${ORVANE_XVFB_PID:-}; do
    if kill "$pid" 2>/dev/null; then wait "$pid" 2>/dev/null || true; fi
  done
  ORVANE_VNC_PID="" ORVANE_XVFB_PID=""
  [ -n "${ORVANE_DISPLAY_DIR:-}" ] && rm -rf "$ORVANE_DISPLAY_DIR"
  ORVANE_DISPLAY_DIR=""
  return 0
}
