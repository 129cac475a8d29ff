#!/usr/bin/env bash
# The server as the package's service runs it, end to end: the headless
# launcher with the options of the shipped settings (packaging/
# orvane-server.default) and the commented --allow example. Checked: /readyz
# answers 200; after "1;PUT;." (a report) the next GET is answered within a
# second, the report is a line of the standard error and /metrics counts it;
# with --reports=window the same request opens a box and /readyz answers 503
# naming it, /livez 200, while the box waits; a host outside --allow is
# refused and logged; orvane-cli admin import writes the document file; a
# user other than the server's is refused the admin commands.
#
# Runs in a private network and mount namespace (ports 11111, 11112, 5900;
# a second address on the loopback for a host outside the list).
#
# Usage: orvane_end_to_end_test.sh SOURCE_DIR SERVER_BINARY CLI_BINARY
# Exit 0 passed, 1 failed, 77 skipped (no Xvfb or curl).
set -uo pipefail
source_dir=$(readlink -f "$1")
server=$(readlink -f "$2")
cli=$(readlink -f "$3")

if [ -z "${ORVANE_END_TO_END_TEST_NETNS:-}" ]; then
  for tool in Xvfb curl setpriv; do
    command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
  done
  exec env ORVANE_END_TO_END_TEST_NETNS=1 unshare -n -m bash -c \
    'ip link set lo up && ip addr add 10.77.0.2/32 dev lo &&
      mkdir -p -m 1777 /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix &&
      exec bash "$@"' \
    bash "$0" "$@" || { echo "FAILED: no private network and mount namespace (unshare needs root)"; exit 1; }
fi

scratch=$(mktemp -d /tmp/orvane-end-to-end-test.XXXXXX)
chmod 755 "$scratch"
launcher_pid=""
trap '[ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$scratch"' EXIT
export HOME=$scratch/home ORVANE_SERVER=$server
unset DISPLAY XAUTHORITY QT_QPA_PLATFORM XDG_CONFIG_HOME ORVANE_VNC_PASSWORD_FILE
mkdir -p "$HOME"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

# The options of the shipped settings, and those of its commented --allow line.
settings=$source_dir/packaging/orvane-server.default
read_options() { env -i bash -c 'set -a; . /dev/stdin; printf %s "$ORVANE_OPTIONS"'; }
shipped=$(read_options <"$settings")
with_allow=$(sed -n 's/^#\(ORVANE_OPTIONS=.*--allow=.*\)$/\1/p' "$settings" | read_options)
echo "  shipped options: $shipped"
echo "  with --allow: $with_allow"
check "the commented example adds --allow to the shipped options" \
  bash -c "[[ '$with_allow' == '$shipped --allow='* ]]"
admin=http://127.0.0.1:11112

# Starts the launcher in folder $1 with the options that follow and waits,
# 30 seconds at most, until /readyz answers 200; sets launcher_pid.
start_server() {
  local folder=$1
  shift
  (cd "$folder" && exec "$source_dir/scripts/orvane-headless" "$@") >"$folder.out" 2>"$folder.err" &
  launcher_pid=$!
  local deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ] && kill -0 "$launcher_pid" 2>/dev/null; do
    [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "$admin/readyz")" = 200 ] && return 0
    sleep 0.2
  done
  return 1
}

# Ends the launcher by SIGTERM, and by SIGKILL of its whole process group
# when it has not ended within 20 seconds (a box that holds the server).
stop_server() {
  kill -TERM "$launcher_pid" 2>/dev/null
  for _ in $(seq 200); do kill -0 "$launcher_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$launcher_pid" 2>/dev/null; then
    echo "  the launcher $launcher_pid did not end on SIGTERM: killed"
    pkill -KILL -P "$launcher_pid"
    kill -KILL "$launcher_pid"
  fi
  wait "$launcher_pid" 2>/dev/null
  launcher_pid=""
}

# Prints the value of the metric line that begins with $1 (name and labels).
metric() {
  curl -s --max-time 2 "$admin/metrics" | awk -v m="$1" 'index($0, m " ") == 1 { print $2; exit }'
}

# Waits up to 5 seconds for a line matching the extended pattern $2 in file $1.
wait_line() {
  for _ in $(seq 50); do grep -aEq "$2" "$1" && return 0; sleep 0.1; done
  return 1
}

# --- the service's options, with --allow
service=$scratch/service
mkdir -p "$service/Data"
printf '<?xml version="1.0" encoding="utf-8"?>\n<globaldb><probe>served</probe></globaldb>\n' \
  >"$service/Data/globaldb.xml"
printf 'Code;Designation;Prix Achat;Prix Vente;Coef;Poids;Code Barre\r\n' >"$service/Data/Articles.db"
printf 'A77;Cr\xe8me 77;1;2;2;1;7700000000077\r\n' >>"$service/Data/Articles.db"
# shellcheck disable=SC2086
start_server "$service" $with_allow
check "with the shipped settings, /readyz answers 200" [ "$(curl -s -o /dev/null -w '%{http_code}' "$admin/readyz")" = 200 ]
check "/livez answers 200" [ "$(curl -s -o /dev/null -w '%{http_code}' "$admin/livez")" = 200 ]
check "the document is served" [ "$("$cli" --timeout 2 get probe)" = served ]

# A report: no box waits, the next request is answered at once.
logged_before=$(metric orvane_reports_logged_total)
reply=$("$cli" --timeout 2 send '1;PUT;.')
echo "  1;PUT;. answered: $reply"
started=$(date +%s%N)
answer=$("$cli" --timeout 1 get probe)
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
echo "  the next GET answered in $elapsed_ms ms"
check "after 1;PUT;. the next GET is answered within a second" \
  bash -c "[ '$answer' = served ] && [ $elapsed_ms -lt 1000 ]"
logged_after=$(metric orvane_reports_logged_total)
echo "  orvane_reports_logged_total: ${logged_before:-none} then ${logged_after:-none}"
check "/metrics counts the report" \
  bash -c "[ -n '$logged_before' ] && [ -n '$logged_after' ] && [ \$(( $logged_after - $logged_before )) -eq 1 ]"
check "/metrics shows no box" [ "$(metric orvane_report_box_open)" = 0 ]
check "the report is a line of the standard error: time, request, client and text" \
  wait_line "$service.err" '^[0-9]{2}:[0-9]{2}:[0-9]{2} report: request 1 from 127\.0\.0\.1: Remontée arborescence interdite pour le PUT$'
check "with --log-stderr the operator's log is on the standard error" \
  wait_line "$service.err" '^Recu Requete : 1;PUT;\.$'

# A host outside --allow: 10.77.0.2, an address of this namespace's loopback.
refused_before=$(metric orvane_connections_refused_total)
check "a host outside --allow gets no reply" bash -c "! '$cli' -H 10.77.0.2 --timeout 2 get probe >/dev/null 2>&1"
check "the refusal is logged with its address" wait_line "$service.err" '^Connexion refus.{1,2}e de 10\.77\.0\.2$'
refused_after=$(metric orvane_connections_refused_total)
echo "  orvane_connections_refused_total: ${refused_before:-none} then ${refused_after:-none}"
check "/metrics counts the refusal" \
  bash -c "[ -n '$refused_before' ] && [ -n '$refused_after' ] && [ \$(( $refused_after - $refused_before )) -ge 1 ]"
check "an allowed host is still served" [ "$("$cli" --timeout 2 get probe)" = served ]

# Admin commands: an import writes the file; another user is refused.
cp "$service/Data/globaldb.xml" "$scratch/document.before"
status_reply=$(cd "$service" && "$cli" --timeout 10 admin status 2>&1)
check "the server's own user gets admin status" bash -c "cd '$service' && '$cli' --timeout 10 admin status >/dev/null"
echo "$status_reply" | sed 's/^/  admin status: /'
import_reply=$(cd "$service" && "$cli" --timeout 30 admin import articles 2>&1)
import_status=$?
echo "$import_reply" | sed 's/^/  admin import articles: /'
check "orvane-cli admin import articles succeeds" [ "$import_status" -eq 0 ]
check "the import writes the document file" \
  bash -c "! cmp -s '$scratch/document.before' '$service/Data/globaldb.xml' && grep -q 'A77' '$service/Data/globaldb.xml'"
check "the imported article is served" [ "$("$cli" --timeout 2 get articles.article-cip=A77.designation)" = "Crème 77" ]
socket=$service/Data/.orvane-admin/socket
# Prints how many admin commands the server has served, as admin status says.
served() { (cd "$service" && "$cli" --timeout 10 admin status 2>&1) | sed -n 's/^admin commands: \([0-9]*\) served.*/\1/p'; }
served_before=$(served)
other=$(cd "$service" && setpriv --reuid=nobody --regid=nogroup --clear-groups \
  "$cli" --socket "$socket" --timeout 5 admin status 2>&1)
other_status=$?
echo "  admin status as nobody: status $other_status: $other"
# Refused by the folder's mode (2, the socket cannot be reached) or by the
# server (4): either way no command runs.
check "another user is refused the admin commands" \
  bash -c "[ '$other_status' -eq 2 ] || [ '$other_status' -eq 4 ]"
check "another user is told nothing of the server" bash -c "! grep -q '^pid:' <<<'$other'"
served_after=$(served)
echo "  admin commands served: $served_before, then $served_after with the next admin status"
check "the other user's command was not served" \
  bash -c "[ -n '$served_before' ] && [ '$served_after' = \$(( $served_before + 1 )) ]"
stop_server

# --- --reports=window: the box waits, and /readyz says so
window=$scratch/window
mkdir -p "$window/Data"
cp "$service/Data/globaldb.xml" "$window/Data/"
# shellcheck disable=SC2086
start_server "$window" $shipped --reports=window
check "with --reports=window, /readyz answers 200 before any report" \
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$admin/readyz")" = 200 ]
"$cli" --timeout 3 send '1;PUT;.' >/dev/null 2>&1 &
box_request=$!
readyz="" code=""
for _ in $(seq 50); do
  code=$(curl -s -o "$scratch/readyz" -w '%{http_code}' --max-time 2 "$admin/readyz")
  [ "$code" = 503 ] && break
  sleep 0.1
done
readyz=$(cat "$scratch/readyz" 2>/dev/null)
echo "  /readyz while the box is open: $code: $readyz"
check "/readyz answers 503 while the box is open" [ "$code" = 503 ]
check "/readyz names the box, since when it is open" \
  grep -Eq '^report box open since [0-9]{2}:[0-9]{2}:[0-9]{2}: .+' "$scratch/readyz"
check "/livez answers 200 while the box is open" [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$admin/livez")" = 200 ]
check "/metrics shows the box" [ "$(metric orvane_report_box_open)" = 1 ]
wait "$box_request" 2>/dev/null
stop_server

if [ "$failures" -ne 0 ]; then
  for log in "$service.err" "$window.err"; do echo "--- $log"; cat -v "$log" 2>/dev/null | tail -40; done
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
