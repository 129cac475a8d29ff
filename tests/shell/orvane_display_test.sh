#!/usr/bin/env bash
# The private display of scripts/orvane-display.sh, as run.sh and the headless
# launcher use it: an X client without the cookie is refused, the VNC port is
# bound on 127.0.0.1 only and asks a password (also after a remote-control
# command asked it to listen everywhere), the password file is its owner's
# alone, and a display that is not the one started here is refused.
#
# Usage: orvane_display_test.sh path/to/orvane-display.sh
# Exit 0 passed, 1 failed, 77 skipped (no Xvfb that can run on this machine).
set -uo pipefail
display_script=$(readlink -f "$1")

# The VNC port is the default one, inside a private network namespace so that
# nothing else on the machine can hold it or reach it.
if [ -z "${ORVANE_DISPLAY_TEST_NETNS:-}" ]; then
  command -v Xvfb >/dev/null || { echo "SKIPPED: Xvfb is not installed"; exit 77; }
  # X servers of other network namespaces (another test's, say) share the
  # folder of display sockets, where a client may reach one of them by its
  # number: the test has a folder of its own.
  exec env ORVANE_DISPLAY_TEST_NETNS=1 unshare -n -m bash -c \
    'ip link set lo up && mkdir -p -m 1777 /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix &&
      exec bash "$@"' \
    bash "$0" "$@" || { echo "FAILED: no private network and mount namespace (unshare needs root)"; exit 1; }
fi

scratch=$(mktemp -d /tmp/orvane-display-test.XXXXXX)
export HOME=$scratch/home TMPDIR=$scratch
unset XDG_CONFIG_HOME ORVANE_VNC_PASSWORD_FILE DISPLAY XAUTHORITY
mkdir -p "$HOME"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }
refused() { ! "$@" 2>/dev/null; }

# Whether Xvfb can run at all here: a plain start that must report a number.
# Sets probe_number and probe_pid.
probe_display() {
  probe_number=""
  mkfifo "$scratch/probe"
  Xvfb -displayfd 3 -nolisten tcp "$@" 3>"$scratch/probe" >/dev/null 2>&1 &
  probe_pid=$!
  read -r -t 20 probe_number <"$scratch/probe"
  rm -f "$scratch/probe"
}
probe_display
kill "$probe_pid" 2>/dev/null; wait "$probe_pid" 2>/dev/null
if [ -z "$probe_number" ]; then
  rm -rf "$scratch"
  echo "SKIPPED: Xvfb cannot run on this machine"
  exit 77
fi

# The RFB handshake up to the server's list of security types: prints them
# as numbers (1 none, 2 VNC password).
security_types() {
  perl -MIO::Socket::INET -e '
    my $s = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $ARGV[0], Timeout => 5) or exit 1;
    read($s, my $version, 12) == 12 or exit 1;
    print $s "RFB 003.008\n";
    read($s, my $count, 1) == 1 or exit 1;
    $count = ord($count);
    $count > 0 or exit 1;
    read($s, my $types, $count) == $count or exit 1;
    print join(" ", map { ord } split //, $types), "\n";' "$1"
}

# Local addresses of the TCP sockets listening in process $1.
listening_addresses() {
  ss -ltnpH | awk -v pid="pid=$1," 'index($0, pid) { print $4 }'
}

only_loopback() {
  local addresses
  addresses=$(listening_addresses "$ORVANE_VNC_PID")
  echo "  x11vnc listens on: $(echo $addresses)"
  [ -n "$addresses" ] && ! grep -qv '^127\.0\.0\.1:5900$' <<<"$addresses"
}

. "$display_script"
trap 'orvane_display_stop; [ -n "${open_pid:-}" ] && kill "$open_pid" 2>/dev/null; rm -rf "$scratch"' EXIT

# Another X server, open to every client, already holds a display number.
probe_display -ac
open_number=$probe_number open_pid=$probe_pid

# --- the display started as run.sh starts it
orvane_display_start 2>"$scratch/start.err"
started=$?
cat "$scratch/start.err"
check "the private display starts" [ "$started" -eq 0 ]
[ "$started" -eq 0 ] || { rm -rf "$scratch"; exit 1; }
password_file=$HOME/.config/orvane/vnc-password

check "the display taken is not the one another server holds" [ "$DISPLAY" != ":$open_number" ]
check "the cookie file is the owner's alone" [ "$(stat -c %a "$XAUTHORITY")" = 600 ]
check "the cookie's folder is the owner's alone" [ "$(stat -c %a "$(dirname "$XAUTHORITY")")" = 700 ]
check "a client with the cookie is admitted" bash -c 'xdpyinfo -display "$DISPLAY" >/dev/null 2>&1'
check "a client without the cookie is refused" \
  bash -c '! XAUTHORITY=/dev/null xdpyinfo -display "$DISPLAY" >/dev/null 2>&1'
check "a client with another cookie is refused" bash -c '
  f=$(mktemp); echo "add $DISPLAY MIT-MAGIC-COOKIE-1 00112233445566778899aabbccddeeff" | xauth -q -f "$f" source - 2>/dev/null
  ! XAUTHORITY=$f xdpyinfo -display "$DISPLAY" >/dev/null 2>&1; r=$?; rm -f "$f"; exit $r'
check "the password file was created" [ -s "$password_file" ]
check "the password file is the owner's alone" [ "$(stat -c %a "$password_file")" = 600 ]
check "the password file's path is printed" grep -qF "$password_file" "$scratch/start.err"
check "the VNC server listens on 127.0.0.1:5900 only" only_loopback
types=$(security_types 5900)
echo "  security types offered: $types"
check "the VNC server asks a password, and only that" [ "$types" = 2 ]

# A client of the display asks x11vnc to listen on every interface: refused.
timeout 10 x11vnc -display "$DISPLAY" -R listen:0.0.0.0 >/dev/null 2>&1
sleep 1
check "remote control cannot open the VNC port to other interfaces" only_loopback

# --- the check that the display is ours, against displays that are not
password_before=$(cat "$password_file")
check "our display passes the check" orvane_display_verify "$DISPLAY" "$ORVANE_XVFB_PID" "$XAUTHORITY"
check "a display open to every client is refused" \
  refused orvane_display_verify ":$open_number" "$open_pid" "$XAUTHORITY"
check "a display served by another process than ours is refused" \
  refused orvane_display_verify "$DISPLAY" "$open_pid" "$XAUTHORITY"
kill "$open_pid"; wait "$open_pid" 2>/dev/null
check "a display whose server has ended is refused" \
  refused orvane_display_verify ":$open_number" "$open_pid" "$XAUTHORITY"

# A server that takes every connection on a display's socket and never
# answers: the check refuses it by itself instead of waiting for good, once
# the time it gives a server to answer has passed. That time is lowered here
# so that the test does not wait the default; the outer bound is below the
# default, so a check that ignored the variable would fail.
silent_number=$((90 + RANDOM % 100))
perl -MSocket -e '
  socket(my $s, PF_UNIX, SOCK_STREAM, 0) or die;
  bind($s, pack_sockaddr_un("\0/tmp/.X11-unix/X$ARGV[0]")) or die;
  listen($s, 5) or die;
  my @held;
  while (accept(my $c, $s)) { push @held, $c }' "$silent_number" &
silent_pid=$!
sleep 1
verify_silent() {
  ORVANE_DISPLAY_ANSWER_TIMEOUT=1 timeout 8 bash -c '. "$1"; orvane_display_verify ":$2" "$3" "$4"' _ \
    "$display_script" "$silent_number" "$silent_pid" "$XAUTHORITY" 2>"$scratch/silent.err"
  local status=$?
  echo "  the check's status: $status; it said: $(cat "$scratch/silent.err")"
  [ "$status" -ne 0 ] && [ "$status" -ne 124 ] && grep -qF "did not answer within 1 s" "$scratch/silent.err"
}
check "a display whose server never answers is refused, within a bounded time" verify_silent
kill "$silent_pid"; wait "$silent_pid" 2>/dev/null

# --- stop, and a second start
xvfb_pid=$ORVANE_XVFB_PID vnc_pid=$ORVANE_VNC_PID cookie_dir=$ORVANE_DISPLAY_DIR
orvane_display_stop
check "stop ends Xvfb" bash -c "! kill -0 $xvfb_pid 2>/dev/null"
check "stop ends x11vnc" bash -c "! kill -0 $vnc_pid 2>/dev/null"
check "stop removes the cookie" [ ! -e "$cookie_dir" ]

chmod 644 "$password_file"
unset DISPLAY XAUTHORITY
orvane_display_start 2>/dev/null
check "a second start works" [ $? -eq 0 ]
check "the password is kept from one start to the next" [ "$(cat "$password_file")" = "$password_before" ]
check "a password file readable by others is made the owner's alone" [ "$(stat -c %a "$password_file")" = 600 ]
orvane_display_stop

mv "$password_file" "$scratch/elsewhere"
ln -s "$scratch/elsewhere" "$password_file"
check "a password file that is a symbolic link is refused" refused orvane_display_start
check "a refused start leaves no display running" [ -z "${ORVANE_XVFB_PID:-}" ]

rm -rf "$scratch"
if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed"; exit 1; fi
echo "all checks passed"
