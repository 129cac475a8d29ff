#!/usr/bin/env bash
# Builds the benchmarks and prints one table of figures, each measured side by
# side with its reference in the same run:
#   - GET and PUT of one value over TCP, 1 and 8 connections, against Redis
#     GET and SET of equivalent keys (the same load client speaks both);
#   - "Charger Articles" of 100,000 rows, click to written file, against
#     `xmllint --format` of the written file;
#   - reading that document at start-up (a fresh process, as the server
#     starts), against `xmllint --noout`;
#   - peak RSS of the server holding it, against the file's size;
#   - GET with 8 connections while 1,000 and 10,000 other connections are open
#     and idle, on both servers;
#   - the server's processor time per GET when one client sends a request a
#     millisecond after each reply (what waiting for the next request costs
#     at a low rate), on both servers;
#   - a plot, build-bench/bench.png (copied to docs/bench.png, which the README
#     shows), of GET requests/s against connections (1..64) and against idle
#     connections (0, 1,000, 10,000), ours and Redis's.
#   - the journal's figures (bench/journal_bench.sh): PUT with --journal=always
#     and interval against Redis's appendfsync always and everysec, GET with
#     the journal on, the replay of 1,000,000 PUTs at start, the longest wait
#     of a request during snapshots, and the disk's own fdatasync latency.
# The servers run on one processor and the load client on another (taskset),
# as on a machine of two cores: on a machine of more, the system would put each
# long-running server where it happened to start, and that alone moved the
# ratios of one run against the next by a quarter. ORVANE_BENCH_PIN=0 leaves
# the placement to the system.
# 10,000 idle connections need about 10,100 open files in the client and in
# each server: raise the hard limit first if it is lower (ulimit -Hn).
# Usage: bash bench/run.sh [articles=100000] [clients=20000] [requests-per-connection=20000]
# (ROUNDS=n in the environment: runs per figure, default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
articles=${1:-100000}
clients=${2:-20000}
requests=${3:-20000}

bash scripts/install-deps.sh redis-server libxml2-utils gnuplot-nox
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target OrvaneServer gen_tables loadclient import_bench read_bench >/dev/null

# The first two processors this shell may use: the servers', the client's.
server_cpu=(); client_cpu=()
allowed=$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status | tr ',' '\n' |
  awk -F- '{for (i = $1; i <= ($2 == "" ? $1 : $2); i++) print i}' | head -2 | tr '\n' ' ')
if [ "${ORVANE_BENCH_PIN:-1}" != 0 ] && [ "$(echo $allowed | wc -w)" = 2 ]; then
  read -r first second <<<"$allowed"
  server_cpu=(taskset -c "$first"); client_cpu=(taskset -c "$second")
fi

work=$(mktemp -d /tmp/orvane-bench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT INT TERM

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo $p; return; }
  done
}
seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }

# Every figure is the median of ROUNDS runs (default 3); the runs of ours and
# of the reference take turns, so that a slow moment of the machine falls on
# both.
rounds=${ROUNDS:-3}
median() { sort -n | awk '{l[NR] = $0} END {print l[int((NR + 1) / 2)]}'; }

mkdir -p "$work/Data"
build-bench/bench/gen_tables "$work/Data" "$articles" "$clients" 1 >/dev/null

# Imports and start-up, in the real window (offscreen), each round from an
# empty document; the reference for the articles import is the file that
# import wrote.
doc="$work/Data/globaldb.xml"
declare -A runs
for _ in $(seq "$rounds"); do
  printf '<?xml version="1.0" encoding="utf-8"?>\n<globaldb/>\n' > "$doc"
  while read -r key value; do runs[$key]+="$value"$'\n'; done < <(build-bench/bench/import_bench "$work")
  runs[xml_format]+="$(seconds xmllint --format "$work/articles-import.xml")"$'\n'
  # The start-up read as the server does it: a fresh process.
  runs[startup_read_s]+="$(seconds build-bench/bench/read_bench --read "$doc")"$'\n'
  runs[xml_noout]+="$(seconds xmllint --noout "$doc")"$'\n'
done
declare -A f
for key in "${!runs[@]}"; do f[$key]=$(printf '%s' "${runs[$key]}" | median); done
size=$(stat -c %s "$doc")
xml_format=${f[xml_format]}
xml_noout=${f[xml_noout]}

# The server on the imported document.
cd "$work"
QT_QPA_PLATFORM=offscreen "${server_cpu[@]}" "$root/build-bench/app/OrvaneServer" >/dev/null 2>&1 &
server=$!
pids+=($server)
cd "$root"
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/11111) 2>/dev/null && break; sleep 0.1; done
rss_start=$(awk '/VmHWM/ {print $2}' /proc/$server/status)

# Redis with the same values under keys article:<cip>:designation.
rport=$(free_port)
# Room for the idle connections (Redis refuses clients past maxclients).
"${server_cpu[@]}" redis-server --port "$rport" --bind 127.0.0.1 --save '' --appendonly no --daemonize no \
  --maxclients 12000 >/dev/null &
redis=$!
pids+=($redis)
for _ in $(seq 100); do redis-cli -p "$rport" ping >/dev/null 2>&1 && break; sleep 0.1; done
tail -n +2 "$work/Data/Articles.db" | cut -d';' -f1,2 | tr -d '\r' |
  awk -F';' '{printf "SET article:%s:designation \"%s\"\n", $1, $2}' | iconv -f cp1252 -t utf-8 |
  redis-cli -p "$rport" >/dev/null

# A run cut by its time limit (or with errors) exits non-zero; its line still
# gives the rate it reached and its error count.
load() { "${client_cpu[@]}" build-bench/bench/loadclient --keys "$work/Data/Articles.db" --requests "$requests" --seconds 120 "$@" || true; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }

printf '\n%-42s %12s %12s %12s %12s %8s\n' "figure" "orvane" "p50 us" "p99 us" "reference" "ratio"
# p50 and p99 are those of our median run.
for conns in 1 8; do
  for pair in "get redis-get" "put redis-set"; do
    set -- $pair
    ours_runs=""; theirs_runs=""
    for _ in $(seq "$rounds"); do
      run=$(load --conns "$conns" --mode "$1" --check)
      ours_runs+="$(echo "$run" | field rps) $run"$'\n'
      theirs_runs+="$(load --conns "$conns" --mode "$2" --port "$rport" | field rps)"$'\n'
    done
    ours=$(printf '%s' "$ours_runs" | median)
    a=$(echo "$ours" | cut -d' ' -f1)
    b=$(printf '%s' "$theirs_runs" | median)
    printf '%-42s %12s %12s %12s %12s %8s\n' "$1 req/s, $conns conn (vs Redis)" "$a" \
      "$(echo "$ours" | field p50_us)" "$(echo "$ours" | field p99_us)" "$b" "$(ratio "$a" "$b")"
  done
done

# The same GET load while other connections are open and idle, then the
# series of the plot: the medians of each figure, ours and Redis's.
declare -A get_ours get_redis
pair_median() {  # conns idle requests -> "ours redis" (medians of alternating runs)
  local o="" r=""
  for _ in $(seq "$rounds"); do
    o+="$(load --conns "$1" --idle "$2" --requests "$3" --seconds 30 --mode get | field rps)"$'\n'
    # Answered once the server has handled the idle connections' closes, so
    # that they do not fall on Redis's run.
    load --conns 1 --requests 1 --mode get >/dev/null
    r+="$(load --conns "$1" --idle "$2" --requests "$3" --seconds 30 --mode redis-get --port "$rport" | field rps)"$'\n'
  done
  echo "$(printf '%s' "$o" | median) $(printf '%s' "$r" | median)"
}
base=""
for idle in 0 1000 10000; do
  read -r a b < <(pair_median 8 "$idle" "$requests")
  get_ours[i$idle]=$a; get_redis[i$idle]=$b
  [ "$idle" = 0 ] && { base=$a; continue; }
  printf '%-42s %12s %12s %12s %12s %8s\n' "get req/s, 8 conn, $idle idle (vs Redis)" "$a" "" "" "$b" "$(ratio "$a" "$b")"
  printf '%-42s %12s %12s %12s %12s %8s\n' "  the same vs ours with none" "$a" "" "" "$base" "$(ratio "$a" "$base")"
done
for conns in 1 2 4 8 16 64; do
  per=$(( requests * 8 / (conns > 8 ? conns : 8) ))
  read -r a b < <(pair_median "$conns" 0 "$per")
  get_ours[c$conns]=$a; get_redis[c$conns]=$b
done
# Processor time per request at a low rate: user and system time of the
# server process over the run, in microseconds per request. Measured after the
# loaded runs: on the virtual machine of these figures, the 8-connection run
# right after it was up to 30% faster than the ones after that (193,500
# against 156,000 to 158,800 GET/s; probably the host placing two processors
# that wake each other every millisecond side by side), and that run was the
# base of the idle figures.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
tick_us=$((1000000 / $(getconf CLK_TCK)))
low_rate() {  # pid port mode -> microseconds per request
  local t0 t1 n=3000
  t0=$(cpu_ticks "$1")
  load --conns 1 --requests "$n" --interval-us 1000 --mode "$3" --port "$2" >/dev/null
  t1=$(cpu_ticks "$1")
  awk -v t=$((t1 - t0)) -v u="$tick_us" -v n="$n" 'BEGIN {printf "%.0f", t * u / n}'
}
o=""; r=""
for _ in $(seq "$rounds"); do
  o+="$(low_rate "$server" 11111 get)"$'\n'
  r+="$(low_rate "$redis" "$rport" redis-get)"$'\n'
done
a=$(printf '%s' "$o" | median); b=$(printf '%s' "$r" | median)
printf '%-42s %12s %12s %12s %12s %8s\n' "cpu us/get, 1 conn, 1 ms apart (vs Redis)" "$a" "" "" "$b" "$(ratio "$a" "$b")"

plot="$root/build-bench/bench.png"
{
  echo "# connections ours redis"
  for conns in 1 2 4 8 16 64; do echo "$conns ${get_ours[c$conns]} ${get_redis[c$conns]}"; done
} > "$work/conns.dat"
{
  echo "# idle ours redis"
  for idle in 0 1000 10000; do echo "$idle ${get_ours[i$idle]} ${get_redis[i$idle]}"; done
} > "$work/idle.dat"
gnuplot <<GNUPLOT
set terminal pngcairo size 1100,450 noenhanced
set output "$plot"
set multiplot layout 1,2 title "GET by key, requests/s ($(date -u +%Y-%m-%d), $(nproc) cores)"
set key bottom right
set grid
set yrange [0:*]
set logscale x 2
set xlabel "connections (none idle)"
set ylabel "requests/s"
plot "$work/conns.dat" using 1:2 with linespoints title "Orvane", \
     "$work/conns.dat" using 1:3 with linespoints title "Redis"
unset logscale x
set xlabel "idle connections (8 loaded)"
set xtics ("0" 0, "1,000" 1000, "10,000" 10000)
plot "$work/idle.dat" using 1:2 with linespoints title "Orvane", \
     "$work/idle.dat" using 1:3 with linespoints title "Redis"
unset multiplot
GNUPLOT
mkdir -p "$root/docs"
cp "$plot" "$root/docs/bench.png"
rss_peak=$(awk '/VmHWM/ {print $2}' /proc/$server/status)
printf '%-42s %12s %12s %12s %12s %8s\n' "articles import s (vs xmllint --format)" \
  "${f[articles_import_s]}" "" "" "$xml_format" "$(ratio "${f[articles_import_s]}" "$xml_format")"
printf '%-42s %12s %12s %12s %12s %8s\n' "clients import s" "${f[clients_import_s]}" "" "" "" ""
printf '%-42s %12s %12s %12s %12s %8s\n' "start-up read s (vs xmllint --noout)" \
  "${f[startup_read_s]}" "" "" "$xml_noout" "$(ratio "${f[startup_read_s]}" "$xml_noout")"
printf '%-42s %12s %12s %12s %12s %8s\n' "the same, again in the running window s" "${f[startup_after_s]}" "" "" "" ""
printf '%-42s %12s %12s %12s %12s %8s\n' "peak RSS at start KiB (vs file)" "$rss_start" "" "" \
  "$((size / 1024))" "$(ratio "$rss_start" "$((size / 1024))")"
printf '%-42s %12s %12s %12s %12s %8s\n' "peak RSS after load KiB (vs file)" "$rss_peak" "" "" \
  "$((size / 1024))" "$(ratio "$rss_peak" "$((size / 1024))")"
echo "document: $size bytes, $articles articles, $clients clients"
echo "servers on processor ${first:-any}, load client on ${second:-any}"
echo "plot: $plot (copied to docs/bench.png)"

# The journal's figures, on the same processors (in a network namespace of
# their own: this run's server keeps port 11111 here).
echo
env ${first:+BENCH_SERVER_CPUS=$first BENCH_CLIENT_CPUS=$second} ROUNDS="$rounds" bash bench/journal_bench.sh build-bench
