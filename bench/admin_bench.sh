#!/usr/bin/env bash
# What the admin listener and the log on standard error cost under load:
# GET of one value with 8 connections (the load client of bench/run.sh) on
#   - the server without options;
#   - the server with --admin, not asked;
#   - the server with --admin, /metrics and /readyz asked every 100 ms by a
#     scraper meanwhile (far more often than a monitoring system asks);
#   - the server with --admin and --log-stderr, its standard error a file;
#   - Redis, GET of the same values;
# taking turns round after round, so that a slow moment of the machine falls
# on all of them; prints the median of each and its ratio to Redis and to the
# server without options, and what the scraper got (answers, failures).
#
# Usage: bash bench/admin_bench.sh BUILD-FOLDER [rounds=5] [requests-per-connection=20000]
#   BUILD-FOLDER: a Release build holding app/OrvaneServer and
#   bench/{gen_tables,import_bench,loadclient}.
# BENCH_CPUS="server,client,scraper" names the processors (default 12,13,14).
# Runs in a private network namespace.
set -euo pipefail
build=$(realpath "${1:?usage: admin_bench.sh BUILD-FOLDER [rounds] [requests]}")
rounds=${2:-5}
requests=${3:-20000}
if [ -z "${ORVANE_BENCH_NETNS:-}" ]; then
  exec env ORVANE_BENCH_NETNS=1 unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' bash "$0" "$build" \
    "$rounds" "$requests"
fi
IFS=, read -r scpu ccpu xcpu <<<"${BENCH_CPUS:-12,13,14}"
work=$(mktemp -d /tmp/orvane-admin-bench.XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
mkdir -p "$work/Data"
"$build/bench/gen_tables" "$work/Data" 100000 20000 1 >/dev/null
printf '<?xml version="1.0" encoding="utf-8"?>\n<globaldb/>\n' >"$work/Data/globaldb.xml"
"$build/bench/import_bench" "$work" >/dev/null 2>&1

rport=6390
taskset -c "$scpu" redis-server --port "$rport" --bind 127.0.0.1 --save '' --appendonly no --daemonize no \
  >/dev/null &
redis=$!
pids+=("$redis")
for _ in $(seq 100); do redis-cli -p "$rport" ping >/dev/null 2>&1 && break; sleep 0.1; done
tail -n +2 "$work/Data/Articles.db" | cut -d';' -f1,2 | tr -d '\r' |
  awk -F';' '{printf "SET article:%s:designation \"%s\"\n", $1, $2}' | iconv -f cp1252 -t utf-8 |
  redis-cli -p "$rport" >/dev/null
# Redis waits on the server's processor only while it is measured.
kill -STOP "$redis"

load() {
  taskset -c "$ccpu" "$build/bench/loadclient" --keys "$work/Data/Articles.db" --conns 8 --requests "$requests" \
    --seconds 60 "$@" | sed -n 's/.* rps=\([^ ]*\).*/\1/p'
}
# Asks /metrics and /readyz every 100 ms until killed; counts answers and
# failures in $work/scrape.
scrape() {
  local ok=0 failed=0
  trap 'echo "$ok $failed" >"$work/scrape.$BASHPID"; exit 0' TERM
  while :; do
    if curl -sf -m 2 http://127.0.0.1:11112/metrics >/dev/null && curl -sf -m 2 http://127.0.0.1:11112/readyz >/dev/null
    then ok=$((ok + 1)); else failed=$((failed + 1)); fi
    sleep 0.1 & wait $!
  done
}
ours() {  # scrape|quiet options... -> requests/s of one run
  local mode=$1
  shift
  (cd "$work" && QT_QPA_PLATFORM=offscreen exec taskset -c "$scpu" "$build/app/OrvaneServer" "$@" \
    >/dev/null 2>"$work/stderr") &
  local server=$!
  pids+=("$server")
  for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/11111) 2>/dev/null && break; sleep 0.05; done
  local scraper=""
  if [ "$mode" = scrape ]; then
    for _ in $(seq 200); do curl -sf http://127.0.0.1:11112/readyz >/dev/null && break; sleep 0.05; done
    taskset -c "$xcpu" bash -c "$(declare -f scrape); work=$work; scrape" &
    scraper=$!
  fi
  load --mode get --check
  if [ -n "$scraper" ]; then kill -TERM "$scraper"; wait "$scraper" 2>/dev/null || true; fi
  kill "$server"; wait "$server" 2>/dev/null || true
}
theirs() {
  kill -CONT "$redis"
  load --mode redis-get --port "$rport"
  kill -STOP "$redis"
}

median() { sort -n | awk '{l[NR] = $0} END {print l[int((NR + 1) / 2)]}'; }
declare -A runs
for i in $(seq "$rounds"); do
  runs[plain]+="$(ours quiet)"$'\n'
  runs[quiet]+="$(ours quiet --admin=127.0.0.1:11112)"$'\n'
  runs[admin]+="$(ours scrape --admin=127.0.0.1:11112)"$'\n'
  runs[logstderr]+="$(ours scrape --admin=127.0.0.1:11112 --log-stderr)"$'\n'
  runs[redis]+="$(theirs)"$'\n'
  echo "round $i done" >&2
done
declare -A m
for k in plain quiet admin logstderr redis; do m[$k]=$(printf '%s' "${runs[$k]}" | median); done
ok=0 failed=0
for f in "$work"/scrape.*; do read -r a b <"$f"; ok=$((ok + a)); failed=$((failed + b)); done
ratio() { awk -v x="$1" -v y="$2" 'BEGIN {printf "%.3f", x / y}'; }
echo "GET, 8 connections, $rounds rounds, $requests requests a connection; server on $scpu, client on $ccpu," \
  "scraper on $xcpu"
printf '%-44s %12s %10s %10s\n' "figure" "req/s" "vs Redis" "vs plain"
printf '%-44s %12s %10s %10s\n' "server, no option" "${m[plain]}" "$(ratio "${m[plain]}" "${m[redis]}")" "1.000"
printf '%-44s %12s %10s %10s\n' "server --admin, not asked" "${m[quiet]}" \
  "$(ratio "${m[quiet]}" "${m[redis]}")" "$(ratio "${m[quiet]}" "${m[plain]}")"
printf '%-44s %12s %10s %10s\n' "server --admin, scraped every 100 ms" "${m[admin]}" \
  "$(ratio "${m[admin]}" "${m[redis]}")" "$(ratio "${m[admin]}" "${m[plain]}")"
printf '%-44s %12s %10s %10s\n' "server --admin --log-stderr (to a file)" "${m[logstderr]}" \
  "$(ratio "${m[logstderr]}" "${m[redis]}")" "$(ratio "${m[logstderr]}" "${m[plain]}")"
printf '%-44s %12s\n' "Redis" "${m[redis]}"
echo "scrapes of /metrics and /readyz during the runs: $ok answered, $failed failed"
