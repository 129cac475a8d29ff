#!/usr/bin/env bash
# The server's own options: --help and --version print and exit 0 without a
# display and without touching the folder; an unknown option beginning with
# "--" is one line on standard error and exit status 64; the single-dash
# options that Qt takes still reach Qt (a server started with -platform
# offscreen and no display serves, in a private network namespace); a
# --max-document that is no size is refused the same way, and one that is
# reaches the store.
#
# Usage: orvane_server_options_test.sh SERVER_BINARY CLI_BINARY PROJECT_VERSION
# Exit 0 passed, 1 failed.
set -uo pipefail
server=$(readlink -f "$1")
cli=$(readlink -f "$2")
version=$3

if [ -z "${ORVANE_OPTIONS_TEST_NETNS:-}" ]; then
  exec env ORVANE_OPTIONS_TEST_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$@"' \
    bash "$0" "$@" || { echo "FAILED: no private network namespace (unshare -n needs root)"; exit 1; }
fi

scratch=$(mktemp -d /tmp/orvane-options-test.XXXXXX)
server_pid=""
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$scratch"' EXIT
# No display of any kind: what the options print must not need one.
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY QT_QPA_PLATFORM
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

# Runs the server with the arguments given in an empty folder of its own;
# sets status, out and err, and left (what the folder holds afterwards).
run_server() {
  local dir
  dir=$(mktemp -d "$scratch/run.XXXXXX")
  (cd "$dir" && timeout 20 "$server" "$@") >"$dir.out" 2>"$dir.err"
  status=$?
  out=$(cat "$dir.out")
  err=$(cat "$dir.err")
  left=$(ls -A "$dir")
}

# --- options that print and end: arguments, status, first line of the output
while IFS='|' read -r arguments expected_first; do
  # shellcheck disable=SC2086 # the arguments are words of the table
  run_server $arguments
  echo "  OrvaneServer $arguments: status $status, first line: $(head -n 1 <<<"$out")"
  check "$arguments: exit status 0" [ "$status" -eq 0 ]
  check "$arguments: prints what it is asked" [ "$(head -n 1 <<<"$out")" = "$expected_first" ]
  check "$arguments: nothing on standard error" [ -z "$err" ]
  check "$arguments: the folder is left untouched" [ -z "$left" ]
done <<TABLE
--version|OrvaneServer $version
--help|usage: OrvaneServer [--help | --version] [--max-document=SIZE]
-platform offscreen --version|OrvaneServer $version
--version --help|usage: OrvaneServer [--help | --version] [--max-document=SIZE]
TABLE

run_server --version
check "--version prints one line" [ "$out" = "OrvaneServer $version" ]
run_server --help
check "--help names both options" bash -c 'grep -q -- "--help " <<<"$1" && grep -q -- "--version " <<<"$1"' _ "$out"
check "--help gives the exit statuses" grep -q 'exit status: 0 .*64 ' <<<"$out"

# --- options of ours that do not exist: wrong wherever they stand
for arguments in "--frobnicate" "--version=2" "-platform offscreen --frobnicate" "--help --frobnicate" "--"; do
  # shellcheck disable=SC2086
  run_server $arguments
  bad=${arguments##* }
  echo "  OrvaneServer $arguments: status $status, standard error: $err"
  check "$arguments: exit status 64" [ "$status" -eq 64 ]
  check "$arguments: nothing on standard output" [ -z "$out" ]
  check "$arguments: one line on standard error naming the option and --help" \
    bash -c '[ "$(wc -l <<<"$1")" -eq 1 ] && grep -qF -- "unknown option $2 " <<<"$1" && grep -qF -- "--help" <<<"$1"' \
    _ "$err" "$bad"
  check "$arguments: the folder is left untouched" [ -z "$left" ]
done

# --- sizes that --max-document refuses
for arguments in "--max-document=" "--max-document=abc" "--max-document=0" "--max-document=5X" \
  "--max-document=1KB" "--max-document=99999999999999999999"; do
  run_server $arguments
  echo "  OrvaneServer $arguments: status $status, standard error: $err"
  check "$arguments: exit status 64" [ "$status" -eq 64 ]
  check "$arguments: one line on standard error naming it" \
    bash -c '[ "$(wc -l <<<"$1")" -eq 1 ] && grep -qF -- "$2 is no size" <<<"$1"' _ "$err" "$arguments"
  check "$arguments: the folder is left untouched" [ -z "$left" ]
done

# --- journal modes and snapshot sizes that are refused
for arguments in "--journal=" "--journal=sometimes" "--journal=ALWAYS" "--journal-snapshot=" \
  "--journal-snapshot=0" "--journal-snapshot=2T"; do
  run_server $arguments
  echo "  OrvaneServer $arguments: status $status, standard error: $err"
  check "$arguments: exit status 64" [ "$status" -eq 64 ]
  check "$arguments: one line on standard error naming it" \
    bash -c '[ "$(wc -l <<<"$1")" -eq 1 ] && grep -qF -- "$2" <<<"$1"' _ "$err" "$arguments"
  check "$arguments: the folder is left untouched" [ -z "$left" ]
done

# --- a Qt option still reaches Qt: with -platform offscreen the server
# starts without a display and serves; --max-document=1K reaches the store:
# a PUT that stays within it is answered, one that would pass it is not.
serve=$scratch/serve
mkdir -p "$serve/Data"
probe="p$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
printf '<?xml version="1.0" encoding="utf-8"?>\n<base><probe>%s</probe></base>\n' "$probe" >"$serve/Data/globaldb.xml"
printf 'Code;Designation\r\n' >"$serve/Data/Articles.db"
(cd "$serve" && exec "$server" -platform offscreen --max-document=1K) >"$serve.log" 2>&1 &
server_pid=$!
answer=""
for _ in $(seq 100); do
  answer=$("$cli" --timeout 1 get probe 2>/dev/null) && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.2
done
check "-platform offscreen reaches Qt: the server serves without a display" [ "$answer" = "$probe" ]
"$cli" --timeout 2 put small=x >/dev/null 2>&1
check "--max-document=1K: a PUT within it is answered" [ $? -eq 0 ]
"$cli" --timeout 2 put "large=$(head -c 2000 /dev/zero | tr '\0' y)" >/dev/null 2>&1
check "--max-document=1K: a PUT past it gets no reply" [ $? -eq 1 ]
kill "$server_pid" 2>/dev/null
wait "$server_pid" 2>/dev/null
server_pid=""

if [ "$failures" -ne 0 ]; then
  echo "--- $serve.log"; cat "$serve.log"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
