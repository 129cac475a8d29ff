#!/usr/bin/env bash
# The server outlives a standard error whose reader has gone: a write there
# fails instead of ending the process (SIGPIPE). Each case starts the real
# server on the offscreen platform in a folder of its own holding a copy of
# demo/Data, with its standard error a pipe that nobody reads any more, and
# makes it write there:
# - Qt's warning at start (XDG_RUNTIME_DIR unset): the server serves;
# - the start-up's report of a missing document: the server waits in the
#   report's box, as it does with a reader;
# - the reader leaves while the server serves, then a request opens a report
#   box, which Qt's offscreen platform warns about: the server waits in the
#   box, still holding its port.
# Runs in a private network namespace (port 11111, tests/netns-run.sh); every
# server is stopped by its pid, and every wait is bounded, boxes included.
#
# Usage: orvane_broken_pipe_test.sh SOURCE_DIR SERVER_BINARY CLI_BINARY
# Exit 0 passed, 1 failed.
set -uo pipefail
source_dir=$(readlink -f "$1")
server=$(readlink -f "$2")
cli=$(readlink -f "$3")

if [ -z "${ORVANE_BROKEN_PIPE_TEST_NETNS:-}" ]; then
  exec env ORVANE_BROKEN_PIPE_TEST_NETNS=1 sh "$source_dir/tests/netns-run.sh" bash "$0" "$@"
fi

scratch=$(mktemp -d /tmp/orvane-broken-pipe-test.XXXXXX)
server_pid="" reader_pid=""
trap 'for p in $server_pid $reader_pid; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$scratch"' EXIT
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY
export QT_QPA_PLATFORM=offscreen
# A runtime folder of the test's own, so that Qt warns only in the case that
# asks it to.
export XDG_RUNTIME_DIR=$scratch/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

# A folder for one case: a copy of demo/Data.
new_folder() {
  local dir=$scratch/$1
  mkdir -p "$dir"
  cp -r "$source_dir/demo/Data" "$dir/"
  printf '%s\n' "$dir"
}

# Starts the server in folder $1 with its standard error a pipe whose only
# read end was closed before the server began; the other arguments go to env
# first. Sets server_pid.
start_unread() {
  local dir=$1
  shift
  (cd "$dir" && exec env "$@" perl -e '
    pipe(my $r, my $w) or die "pipe: $!";
    close $r;
    open(STDERR, ">&", $w) or die "dup: $!";
    close $w;
    exec { $ARGV[0] } @ARGV or die "exec: $!";' "$server") &
  server_pid=$!
}

# Waits until the server answers GET $1 with $2 (bounded), or has ended.
wait_answer() {
  local answer=""
  for _ in $(seq 100); do
    answer=$("$cli" --timeout 1 get "$1" 2>/dev/null) && [ "$answer" = "$2" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}

# Waits (bounded) until the server sleeps in an event loop: the only one it
# enters after a failed start is the one of its report's box.
wait_event_loop() {
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || return 1
    case "$(cat "/proc/$server_pid/wchan" 2>/dev/null)" in
      do_sys_poll | do_epoll_wait | do_select) return 0 ;;
    esac
    sleep 0.2
  done
  return 1
}

# Still running a moment later: a process ended by SIGPIPE is gone at once.
still_alive() {
  sleep 0.5
  kill -0 "$server_pid" 2>/dev/null
}

# Stops the server by its pid and prints how it ended.
stop_server() {
  local status
  kill "$server_pid" 2>/dev/null
  wait "$server_pid"
  status=$?
  echo "  server $server_pid ended with status $status (141: SIGPIPE, 143: stopped by the test)"
  server_pid=""
}

# --- Qt's warning at start
unset_runtime=$(new_folder qt-warning)
start_unread "$unset_runtime" -u XDG_RUNTIME_DIR
check "after Qt's warning at start on an unread standard error, the server serves" \
  wait_answer articles.article-cip=123.designation ASPIRINE
check "and it is still running" still_alive
stop_server

# --- the start-up's report of a missing document
missing=$(new_folder missing-document)
rm "$missing/Data/globaldb.xml"
start_unread "$missing"
check "after the report of a missing document on an unread standard error, the server waits in its box" \
  wait_event_loop
check "and it is still running" still_alive
stop_server

# --- the reader leaves while the server serves; a box makes Qt warn
leaving=$(new_folder reader-leaves)
mkfifo "$scratch/stderr.fifo"
cat "$scratch/stderr.fifo" >"$scratch/stderr.read" &
reader_pid=$!
(cd "$leaving" && exec "$server") 2>"$scratch/stderr.fifo" &
server_pid=$!
check "the server serves while its standard error is read" wait_answer articles.article-cip=123.designation ASPIRINE
kill "$reader_pid"
wait "$reader_pid" 2>/dev/null
reader_pid=""
# An element name that is not an XML name: the request ends in a report box.
"$cli" --timeout 1 put 'bad\ name=1' >/dev/null 2>&1
check "after the box's warning on a standard error nobody reads, the server is still running" still_alive
check "and it still holds its port" \
  bash -c "ss -ltnpH 'sport = :11111' | grep -qF 'pid=$server_pid,'"
stop_server

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
