#!/usr/bin/env bash
# The headless launcher (scripts/orvane-headless, installed as
# /usr/bin/orvane-headless): in an empty folder it creates what Data/ needs
# and the server comes up listening with no box to close; its window is on
# the launcher's private display, shown by VNC on 127.0.0.1 only; existing
# data is never overwritten; a folder in use by another server is refused at
# once with the server's status, nothing created or started; another
# program holding the VNC port does not keep the server from starting (VNC
# takes the next free port and the launcher says which); SIGTERM ends the
# server and the display. Its arguments go to the server as they are, with
# --reports=log unless one names where reports go; --help and --version run
# the server alone. The listening socket and the watchdog that socket
# activation hands to the launcher become the server's, and the display's
# programs do not inherit the socket. Runs in a private network namespace
# (ports 11111 and 5900 upward).
#
# Usage: orvane_headless_test.sh SOURCE_DIR SERVER_BINARY CLI_BINARY
# Exit 0 passed, 1 failed, 77 skipped (no Xvfb).
set -uo pipefail
source_dir=$(readlink -f "$1")
server=$(readlink -f "$2")
cli=$(readlink -f "$3")

if [ -z "${ORVANE_HEADLESS_TEST_NETNS:-}" ]; then
  command -v Xvfb >/dev/null || { echo "SKIPPED: Xvfb is not installed"; exit 77; }
  # X servers of other network namespaces (another test's, say) share the
  # folder of display sockets, where a client may reach one of them by its
  # number: the test has a folder of its own.
  exec env ORVANE_HEADLESS_TEST_NETNS=1 unshare -n -m bash -c \
    'ip link set lo up && mkdir -p -m 1777 /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix &&
      exec bash "$@"' \
    bash "$0" "$@" || { echo "FAILED: no private network and mount namespace (unshare needs root)"; exit 1; }
fi

scratch=$(mktemp -d /tmp/orvane-headless-test.XXXXXX)
launcher_pid="" holder_pid=""
trap 'for p in $launcher_pid $holder_pid; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$scratch"' EXIT
export HOME=$scratch/home ORVANE_SERVER=$server
unset DISPLAY XAUTHORITY QT_QPA_PLATFORM XDG_CONFIG_HOME ORVANE_VNC_PASSWORD_FILE
mkdir -p "$HOME"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

# Starts the launcher in folder $1, with the server options that follow $2,
# and waits until the server answers GET $2; sets launcher_pid and answer.
start_launcher() {
  local folder=$1 probe=$2
  shift 2
  (cd "$folder" && exec "$source_dir/scripts/orvane-headless" "$@") >"$folder.log" 2>&1 &
  launcher_pid=$!
  wait_answer "$probe"
}

# Waits until the server answers GET $1, while the launcher runs, for 30
# seconds at most; sets answer.
wait_answer() {
  local deadline=$((SECONDS + 30))
  answer=""
  while [ "$SECONDS" -lt "$deadline" ]; do
    answer=$("$cli" --timeout 1 get "$1" 2>/dev/null) && break
    kill -0 "$launcher_pid" 2>/dev/null || break
    sleep 0.2
  done
}

# Prints the pid of the server that launcher $1 runs: its child that is
# neither Xvfb nor x11vnc.
server_of() {
  local xvfb vnc
  xvfb=$(pgrep -x -P "$1" Xvfb)
  vnc=$(pgrep -x -P "$1" x11vnc)
  pgrep -P "$1" | grep -vxF -e "${xvfb:-none}" -e "${vnc:-none}"
}

# Prints the arguments of process $1 after its program, one line.
arguments_of() {
  tr '\0' '\n' <"/proc/$1/cmdline" | tail -n +2 | paste -sd ' '
}

stop_launcher() {
  kill -TERM "$launcher_pid"
  for _ in $(seq 100); do kill -0 "$launcher_pid" 2>/dev/null || break; sleep 0.1; done
  wait "$launcher_pid"
  local status=$?
  launcher_pid=""
  return "$status"
}

# --- a fresh folder
fresh=$scratch/fresh
mkdir -p "$fresh"
start_launcher "$fresh" probe
check "the server answers in a fresh folder" bash -c "[ \$('$cli' --timeout 2 --ids get probe) = '1;' ]"
check "the empty document is created" \
  bash -c "head -1 '$fresh/Data/globaldb.xml' | grep -qxF '<?xml version=\"1.0\" encoding=\"utf-8\"?>' && grep -q '<globaldb>' '$fresh/Data/globaldb.xml'"
check "the articles table is created with its header" \
  bash -c "head -1 '$fresh/Data/Articles.db' | grep -q '^Code;Designation;'"
check "the clients table is created with its header" \
  bash -c "head -1 '$fresh/Data/Clients.db' | grep -q '^Code;Contact;'"
check "the tables hold no row" bash -c "[ \$(cat '$fresh/Data/Articles.db' '$fresh/Data/Clients.db' | wc -l) -eq 2 ]"
check "requests are served" bash -c "'$cli' put 'articles.article-cip=1.designation=Crème' >/dev/null && [ \"\$('$cli' get articles.article-cip=1.designation)\" = 'Crème' ]"

xvfb_pid=$(pgrep -x -P "$launcher_pid" Xvfb)
vnc_pid=$(pgrep -x -P "$launcher_pid" x11vnc)
# The server may run itself again under another name: the launcher's third child.
server_pid=$(server_of "$launcher_pid")
echo "  launcher $launcher_pid: server $server_pid, Xvfb $xvfb_pid, x11vnc $vnc_pid"
check "the server runs under the launcher" [ -n "$server_pid" ]
check "without arguments, the server is given --reports=log alone" [ "$(arguments_of "$server_pid")" = --reports=log ]
environment=$(tr '\0' '\n' <"/proc/$server_pid/environ" 2>/dev/null)
display=$(sed -n 's/^DISPLAY=//p' <<<"$environment")
check "the server's window is on the launcher's display" \
  bash -c "[ -n '$display' ] && ss -xlpH | grep -F '/tmp/.X11-unix/X${display#:} ' | grep -qF 'pid=$xvfb_pid,'"
check "the server uses the X platform, not offscreen" grep -qx 'QT_QPA_PLATFORM=xcb' <<<"$environment"
check "the VNC server listens on 127.0.0.1:5900 only" \
  bash -c "[ \"\$(ss -ltnpH | grep -F 'pid=$vnc_pid,' | awk '{print \$4}')\" = '127.0.0.1:5900' ]"
check "with 5900 free, the launcher says nothing of a port in use" \
  bash -c "! grep -q 'is in use by another program' '$fresh.log'"
check "the VNC password file is made in the user's home" [ -s "$HOME/.config/orvane/vnc-password" ]

# --- a second launcher on the folder in use. Runs in folder $1; sets
# refused_status, and refused_err to what it printed on standard error.
run_refused_launcher() {
  (cd "$1" && exec timeout 60 "$source_dir/scripts/orvane-headless") >"$1.refused.out" 2>"$1.refused.err"
  refused_status=$?
  refused_err=$(cat "$1.refused.err")
  echo "  launcher in $1: status $refused_status, standard error: $refused_err"
}
# Checks what a launcher refused in folder $1 did.
check_refused() {
  check "a launcher on a folder in use ends with the server's status, 75" [ "$refused_status" -eq 75 ]
  # Only that line: neither "serving from" nor the lines of a display started.
  check "it says in one line that the folder is in use, and nothing else" [ "$refused_err" = \
    "orvane-headless: the data folder $1/Data is in use by another server; this one does not start" ]
  check "it prints nothing on standard output" [ ! -s "$1.refused.out" ]
}
run_refused_launcher "$fresh"
check_refused "$fresh"
check "the first server goes on serving" bash -c "[ \$('$cli' --timeout 2 --ids get probe) = '1;' ]"

stop_launcher
status=$?
check "SIGTERM ends the server as closing its window does, and the launcher with its status, 0" [ "$status" -eq 0 ]
check "SIGTERM ends the server" bash -c "! kill -0 $server_pid 2>/dev/null"
check "SIGTERM ends Xvfb" bash -c "! kill -0 $xvfb_pid 2>/dev/null"
check "SIGTERM ends x11vnc" bash -c "! kill -0 $vnc_pid 2>/dev/null"

# --- existing data is kept
kept=$scratch/kept
mkdir -p "$kept/Data"
printf '<?xml version="1.0" encoding="utf-8"?>\n<base><probe>kept</probe></base>\n' >"$kept/Data/globaldb.xml"
printf 'Code;Designation\r\n1;Un\r\n' >"$kept/Data/Articles.db"
cp "$kept/Data/Articles.db" "$scratch/articles.before"
start_launcher "$kept" probe
check "an existing document is served, not replaced" [ "$answer" = kept ]
check "an existing table is not replaced" cmp -s "$kept/Data/Articles.db" "$scratch/articles.before"
check "a missing table is still created" [ -s "$kept/Data/Clients.db" ]
stop_launcher

# --- the launcher's arguments go to the server as they are; one that names
# where reports go replaces the default
passed=$scratch/passed
mkdir -p "$passed/Data"
printf '<?xml version="1.0" encoding="utf-8"?>\n<base><probe>passed</probe></base>\n' >"$passed/Data/globaldb.xml"
for arguments in "--max-document=64M --log-stderr" "--reports=window --max-document=64M" "--log-stderr --reports=log"; do
  # shellcheck disable=SC2086
  start_launcher "$passed" probe $arguments
  expected=$arguments
  [[ $arguments == *--reports=* ]] || expected="--reports=log $arguments"
  got=$(arguments_of "$(server_of "$launcher_pid")")
  echo "  orvane-headless $arguments: OrvaneServer $got"
  check "orvane-headless $arguments: the server answers" [ "$answer" = passed ]
  check "orvane-headless $arguments: the server is given $expected" [ "$got" = "$expected" ]
  if [[ $arguments == *--log-stderr* ]]; then
    # The log reaches the standard error from a buffer, on the loop's turn.
    for _ in $(seq 50); do grep -q 'Recu Requete : 1;GET;probe' "$passed.log" && break; sleep 0.1; done
    check "orvane-headless $arguments: the log's lines are on the launcher's standard error" \
      grep -qx 'Recu Requete : 1;GET;probe' "$passed.log"
  else
    check "orvane-headless $arguments: the log's lines are not on the standard error" \
      bash -c "! grep -q 'Recu Requete' '$passed.log'"
  fi
  stop_launcher
done

# --- --help and --version: the server's own answer, nothing created, no display
for option in --help --version; do
  alone=$scratch/alone$option
  mkdir -p "$alone"
  (cd "$alone" && exec timeout 30 "$source_dir/scripts/orvane-headless" "$option") >"$alone.out" 2>"$alone.err"
  status=$?
  check "orvane-headless $option ends with status 0" [ "$status" -eq 0 ]
  check "orvane-headless $option prints what the server prints" \
    bash -c "'$server' $option | cmp -s - '$alone.out' && [ -s '$alone.out' ]"
  check "orvane-headless $option creates nothing and starts no display" \
    bash -c "[ -z \"\$(ls -A '$alone')\" ] && [ ! -s '$alone.err' ]"
done

# --- socket activation: a listening socket on descriptor 3, LISTEN_FDS=1
# and LISTEN_PID naming the launcher, as systemd hands them over, and a
# watchdog that names it too
activated=$scratch/activated
mkdir -p "$activated/Data"
printf '<?xml version="1.0" encoding="utf-8"?>\n<base><probe>activated</probe></base>\n' \
  >"$activated/Data/globaldb.xml"
(cd "$activated" && exec perl -MIO::Socket::INET -MPOSIX -e '
  my $listening = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 11111, Listen => 16, ReuseAddr => 1)
    or die "cannot listen on 127.0.0.1:11111: $!\n";
  POSIX::dup2(fileno($listening), 3) or die "dup2: $!\n";
  $ENV{LISTEN_FDS} = 1;
  $ENV{WATCHDOG_USEC} = 60000000;
  $ENV{NOTIFY_SOCKET} = "/run/orvane-headless-test/notify";
  exec "bash", "-c", q{export LISTEN_PID=$$ WATCHDOG_PID=$$; exec "$0"}, $ARGV[0] or die "exec: $!\n";' \
  "$source_dir/scripts/orvane-headless") >"$activated.log" 2>&1 &
launcher_pid=$!
wait_answer probe
check "a server given the listening socket answers on it" [ "$answer" = activated ]
server_pid=$(server_of "$launcher_pid")
xvfb_pid=$(pgrep -x -P "$launcher_pid" Xvfb)
vnc_pid=$(pgrep -x -P "$launcher_pid" x11vnc)
handed=$(readlink "/proc/$launcher_pid/fd/3")
environment=$(tr '\0' '\n' <"/proc/$server_pid/environ" 2>/dev/null)
echo "  handed $handed: server $server_pid, Xvfb $xvfb_pid, x11vnc $vnc_pid"
check "the launcher holds the socket on descriptor 3" grep -q "^socket:" <<<"$handed"
check "the server has it on descriptor 3" [ "$(readlink "/proc/$server_pid/fd/3")" = "$handed" ]
check "the server is told it is the socket's process (LISTEN_PID)" \
  bash -c "grep -qx 'LISTEN_PID=$server_pid' <<<'$environment' && grep -qx 'LISTEN_FDS=1' <<<'$environment'"
check "the server is told the watchdog is its own (WATCHDOG_PID)" \
  bash -c "grep -qx 'WATCHDOG_PID=$server_pid' <<<'$environment' && grep -qx 'WATCHDOG_USEC=60000000' <<<'$environment'"
check "the server alone is given the notification socket" \
  bash -c "grep -qx 'NOTIFY_SOCKET=/run/orvane-headless-test/notify' <<<'$environment' &&
           ! grep -q NOTIFY_SOCKET /proc/$xvfb_pid/environ /proc/$vnc_pid/environ"
check "Xvfb and x11vnc do not hold the socket" \
  bash -c "[ -n '$xvfb_pid' ] && [ -n '$vnc_pid' ] && ! find /proc/$xvfb_pid/fd /proc/$vnc_pid/fd -lname '$handed' | grep -q ."
stop_launcher

# --- a folder whose lock another process holds: nothing is created in it
busy=$scratch/busy
mkdir -p "$busy/Data"
(exec 9<"$busy/Data" && flock -n 9 && exec sleep 300) &
holder_pid=$!
for _ in $(seq 50); do flock -n "$busy/Data" true || break; sleep 0.1; done
run_refused_launcher "$busy"
check_refused "$busy"
check "a folder in use is left as it was" [ -z "$(ls -A "$busy/Data")" ]
kill "$holder_pid"; wait "$holder_pid" 2>/dev/null
holder_pid=""

# --- another program holds the VNC port (127.0.0.1:5900), or every port of
# the span one x11vnc probes from there: the launcher takes the next free
# port, says which, and the server starts and serves.
while read -r first last; do
  held=$scratch/held-$first-$last
  mkdir -p "$held/Data"
  printf '<?xml version="1.0" encoding="utf-8"?>\n<base><probe>held %s</probe></base>\n' "$last" \
    >"$held/Data/globaldb.xml"
  perl -MIO::Socket::INET -e '
    my @held;
    for my $port ($ARGV[0] .. $ARGV[1]) {
      push @held, IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => $port, Listen => 1)
        or die "cannot hold 127.0.0.1:$port: $!\n";
    }
    print "held\n";
    close STDOUT;
    sleep 300;' "$first" "$last" >"$held.holder" &
  holder_pid=$!
  for _ in $(seq 50); do [ -s "$held.holder" ] && break; sleep 0.1; done
  check "ports $first to $last are held by another program" grep -qx held "$held.holder"
  start_launcher "$held" probe
  check "with 127.0.0.1:$first to $last held, the server starts and serves" [ "$answer" = "held $last" ]
  vnc_pid=$(pgrep -x -P "$launcher_pid" x11vnc)
  listening=$(ss -ltnpH | grep -F "pid=$vnc_pid," | awk '{print $4}')
  port=${listening#127.0.0.1:}
  echo "  ports $first to $last held: x11vnc $vnc_pid listens on $listening"
  check "the VNC server listens on 127.0.0.1 only, on a port after those held" \
    bash -c "[[ '$listening' == 127.0.0.1:* ]] && [ '$port' -gt '$last' ] && [ '$port' -le 65535 ]"
  check "the launcher says that 127.0.0.1:$first is in use and names the port taken" \
    grep -qxF "orvane-display: 127.0.0.1:$first is in use by another program; VNC takes 127.0.0.1:$port instead" \
    "$held.log"
  check "and shows the display on that port" \
    grep -qF "shown by VNC on 127.0.0.1:$port;" "$held.log"
  stop_launcher
  kill "$holder_pid"; wait "$holder_pid" 2>/dev/null
  holder_pid=""
done <<PORTS
5900 5900
5900 6100
PORTS

# --- the server ends on its own: the launcher ends with its status and the display
failing=$scratch/failing
mkdir -p "$failing"
printf '#!/bin/sh\nexit 3\n' >"$scratch/failing-server"
chmod +x "$scratch/failing-server"
(cd "$failing" && ORVANE_SERVER=$scratch/failing-server exec "$source_dir/scripts/orvane-headless") >"$failing.log" 2>&1 &
launcher_pid=$!
wait "$launcher_pid"
status=$?
launcher_pid=""
check "a server that fails makes the launcher fail with its status" [ "$status" -eq 3 ]
check "no display is left behind" bash -c "! pgrep -x -f 'Xvfb -displayfd 3 -auth $scratch/.*' >/dev/null"

if [ "$failures" -ne 0 ]; then
  for log in "$fresh.log" "$kept.log" "$passed.log" "$activated.log" "$scratch"/held-*.log "$failing.log"; do echo "--- $log"; cat "$log" 2>/dev/null; done
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
