#!/usr/bin/env bash
# The journal's figures, each measured beside its reference in the same run,
# with both servers' files in the same folder of the same disk:
#   - the disk's own synchronous write latency (dd oflag=dsync, 512 bytes
#     a write), so that the other figures can be read on another machine;
#   - PUT, 8 connections, --journal=always against Redis SET with
#     appendonly yes, appendfsync always;
#   - PUT, 8 connections, --journal=interval against appendfsync everysec;
#   - GET, 8 connections, with --journal=always against Redis GET (AOF on);
#   - the start over a journal of 1,000,000 PUTs: the time the server's
#     "journal: replayed" line gives, and the wall time from the start to
#     the port accepting, against the same start with no journal;
#   - the longest wait of a request (and p99) under a PUT load while
#     snapshots of the document are taken (--journal-snapshot small), against
#     the same load with none.
# The document is the benchmark's (100,000 articles and 20,000 clients
# imported, about 53 MB); the load client is bench/loadclient.
#
# Usage: bash bench/journal_bench.sh [build-folder=build-bench]
#   the folder is a Release build holding app/OrvaneServer and
#   bench/{gen_tables,import_bench,loadclient} (bench/run.sh makes build-bench;
#   or cmake -S . -B <folder> -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF
#   and cmake --build <folder> --target OrvaneServer gen_tables import_bench loadclient).
# Environment: ROUNDS (runs per figure, default 3; the runs of ours and of the
# reference take turns and the median is printed), REQUESTS (per connection,
# default 20000), REPLAY_PUTS (default 1000000), BENCH_FOLDER (where the
# files go, default a new folder under /tmp), BENCH_SERVER_CPUS and
# BENCH_CLIENT_CPUS (taskset lists; default: of the processors this shell may
# use, the first two for the servers and the third for the clients, or one
# each when there are two). Runs in a private network namespace of its own.
set -euo pipefail
script=$(readlink -f "$0")
cd "$(dirname "$script")/.."
[ -d "${1:-build-bench}" ] || { sed -n 2,32p "$script" >&2; exit 2; }
build=$(cd "${1:-build-bench}" && pwd)
if [ -z "${JOURNAL_BENCH_IN_NETNS:-}" ]; then
  exec unshare -n env JOURNAL_BENCH_IN_NETNS=1 bash -c 'ip link set lo up; exec bash "$0" "$@"' "$script" "$build"
fi
rounds=${ROUNDS:-3}
requests=${REQUESTS:-20000}
replay_puts=${REPLAY_PUTS:-1000000}
command -v redis-server >/dev/null || bash scripts/install-deps.sh redis-server

mapfile -t allowed < <(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status | tr ',' '\n' |
  awk -F- '{for (i = $1; i <= ($2 == "" ? $1 : $2); i++) print i}')
if [ ${#allowed[@]} -ge 3 ]; then
  scpus=${BENCH_SERVER_CPUS:-${allowed[0]},${allowed[1]}}; ccpus=${BENCH_CLIENT_CPUS:-${allowed[2]}}
elif [ ${#allowed[@]} -eq 2 ]; then
  scpus=${BENCH_SERVER_CPUS:-${allowed[0]}}; ccpus=${BENCH_CLIENT_CPUS:-${allowed[1]}}
else
  scpus=${BENCH_SERVER_CPUS:-${allowed[0]}}; ccpus=${BENCH_CLIENT_CPUS:-${allowed[0]}}
fi

if [ -n "${BENCH_FOLDER:-}" ]; then
  mkdir -p "$BENCH_FOLDER"
  work=$(mktemp -d "$BENCH_FOLDER/orvane-journal-bench.XXXXXX")
else
  work=$(mktemp -d /tmp/orvane-journal-bench.XXXXXX)
fi
server=""; redis=""
cleanup() {
  [ -n "$server" ] && kill -9 "$server" 2>/dev/null
  [ -n "$redis" ] && kill -9 "$redis" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

median() { sort -n | awk '{l[NR] = $0} END {print l[int((NR + 1) / 2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
row() { printf '%-46s %12s %12s %12s %12s %8s\n' "$@"; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", b - a}'; }

# --- the disk
dd_out=$(dd if=/dev/zero of="$work/probe" bs=512 count=2000 oflag=dsync 2>&1 | tail -n 1)
rm -f "$work/probe"
dd_s=$(awk '{for (i = 1; i <= NF; i++) if ($(i + 1) == "s,") print $i}' <<<"$dd_out")
dsync_us=$(awk -v s="$dd_s" 'BEGIN {printf "%.0f", s * 1e6 / 2000}')

# --- the document: the imports of the benchmark tables
mkdir -p "$work/base/Data"
taskset -c "$scpus" "$build/bench/gen_tables" "$work/base/Data" 100000 20000 1 >/dev/null
printf '<?xml version="1.0" encoding="utf-8"?>\n<globaldb/>\n' >"$work/base/Data/globaldb.xml"
taskset -c "$scpus" "$build/bench/import_bench" "$work/base" >/dev/null 2>&1
rm -f "$work/base/articles-import.xml"
doc_bytes=$(stat -c %s "$work/base/Data/globaldb.xml")
keys=$work/base/Data/Articles.db

# A server folder of its own, a copy of the base: prints its path.
folder() { rm -rf "${work:?}/$1" && cp -a "$work/base" "$work/$1" && echo "$work/$1"; }
# Starts ours in FOLDER with the arguments that follow; waits until the port
# accepts and sets start_s to the seconds that took.
start_ours() {
  local dir=$1 t0 t1 tries=0
  shift
  t0=$(now)
  (cd "$dir" && QT_QPA_PLATFORM=offscreen exec taskset -c "$scpus" "$build/app/OrvaneServer" "$@") \
    >>"$dir/server.out" 2>>"$dir/server.err" &
  server=$!
  until (exec 3<>/dev/tcp/127.0.0.1/11111) 2>/dev/null; do
    kill -0 "$server" 2>/dev/null || { echo "the server ended at start:" >&2; cat "$dir/server.err" >&2; exit 1; }
    # A refused start waits in its box for good.
    [ $((tries += 1)) -lt 60000 ] || { echo "the server did not listen:" >&2; cat "$dir/server.err" >&2; exit 1; }
    sleep 0.002
  done
  t1=$(now)
  start_s=$(elapsed "$t0" "$t1")
}
# Kills ours and the child writing a snapshot, if one runs (it would go on
# writing in the folder).
stop_ours() {
  local kids
  kids=$(cat /proc/"$server"/task/*/children 2>/dev/null || true)
  # shellcheck disable=SC2086 # one pid a word
  kill -9 "$server" $kids 2>/dev/null
  wait "$server" 2>/dev/null || true
  for k in $kids; do for _ in $(seq 500); do kill -0 "$k" 2>/dev/null || break; sleep 0.01; done; done
  server=""
}
load() { taskset -c "$ccpus" "$build/bench/loadclient" --keys "$keys" --seconds 120 "$@" || true; }
# The newest journal generation of FOLDER.
generation() {
  ls "$1/Data/journal" 2>/dev/null | sed -n 's/^journal-\([0-9]*\)\.log$/\1/p' | sort -n | tail -n 1
}

# --- Redis, its files in the Data/ folder of ours (its appendonlydir beside
# our journal), holding the same keys.
ours_dir=$(folder ours)
rdir=$ours_dir/Data
rport=6399
taskset -c "$scpus" redis-server --port "$rport" --bind 127.0.0.1 --dir "$rdir" --save '' --appendonly no \
  --daemonize no >"$work/redis.log" 2>&1 &
redis=$!
for _ in $(seq 100); do redis-cli -p "$rport" ping >/dev/null 2>&1 && break; sleep 0.1; done
tail -n +2 "$keys" | cut -d';' -f1,2 | tr -d '\r' | iconv -f cp1252 -t utf-8 |
  LC_ALL=C awk -F';' '{k = "article:" $1 ":designation"; printf "*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n", length(k), k, length($2), $2}' |
  redis-cli -p "$rport" --pipe >/dev/null
# AOF on: its rewrite writes the keys, then every change is appended.
redis-cli -p "$rport" config set appendonly yes >/dev/null
until redis-cli -p "$rport" info persistence | grep -q '^aof_rewrite_in_progress:0'; do sleep 0.1; done
until redis-cli -p "$rport" info persistence | grep -q '^aof_rewrite_scheduled:0'; do sleep 0.1; done
redis_fsync() { redis-cli -p "$rport" config set appendfsync "$1" >/dev/null; }

# PUT (or GET) of ours in one mode against Redis in one: alternating runs of
# a fresh server of ours on the same folder (its journal goes on growing, as
# a running server's does) and of Redis.
declare -A results runs
pair() {  # key, our journal mode, our load mode, Redis fsync policy, Redis load mode
  local o="" r="" run
  redis_fsync "$4"
  for _ in $(seq "$rounds"); do
    start_ours "$ours_dir" --journal="$2"
    run=$(load --conns 8 --requests "$requests" --mode "$3" --check)
    stop_ours
    o+="$(echo "$run" | field rps) $run"$'\n'
    r+="$(load --conns 8 --requests "$requests" --mode "$5" --port "$rport" | field rps)"$'\n'
  done
  results[$1]="$(printf '%s' "$o" | median)|$(printf '%s' "$r" | median)"
  runs[$1]="ours $(printf '%s' "$o" | cut -d' ' -f1 | tr '\n' ' ')/ Redis $(printf '%s' "$r" | tr '\n' ' ')"
}
pair put_always always put always redis-set
pair put_interval interval put everysec redis-set
pair get_always always get always redis-get
kill -9 "$redis"; wait "$redis" 2>/dev/null || true; redis=""

# --- replay: a journal of REPLAY_PUTS PUTs (no snapshot takes it over), then
# a start over it, against a start of the same document with no journal.
replay_dir=$(folder replay)
start_ours "$replay_dir" --journal=interval --journal-snapshot=64G
made=$(load --conns 8 --requests $((replay_puts / 8)) --seconds 600 --mode put --check)
stop_ours
journal_bytes=$(du -cb "$replay_dir"/Data/journal/journal-*.log | tail -n 1 | cut -f1)
replay_s=""; replay_wall=""; off_wall=""; replayed=""
for _ in $(seq "$rounds"); do
  : >"$replay_dir/server.err"
  start_ours "$replay_dir" --journal=always --journal-snapshot=64G
  replay_wall+="$start_s"$'\n'
  stop_ours
  line=$(grep -m1 '^journal: replayed ' "$replay_dir/server.err")
  replayed=$(awk '{print $3}' <<<"$line")
  replay_s+="$(sed -n 's/.* in \([0-9.]*\) s.*/\1/p' <<<"$line")"$'\n'
  start_ours "$replay_dir" --journal=off
  off_wall+="$start_s"$'\n'
  stop_ours
done

# --- the longest wait while the document is snapshotted: a PUT load with a
# small snapshot bound (a snapshot is due every few thousand PUTs; one starts
# at most once a second, the next once the last is written) against the same
# load with none due.
snap_max=""; snap_p99=""; none_max=""; none_p99=""; snapshots=""
for _ in $(seq "$rounds"); do
  dir=$(folder snap)
  start_ours "$dir" --journal=always --journal-snapshot=1M
  g0=$(generation "$dir")
  run=$(load --conns 8 --requests "$requests" --mode put --check)
  snapshots+="$(( $(generation "$dir") - g0 ))"$'\n'
  stop_ours
  snap_max+="$(echo "$run" | field max_us)"$'\n'; snap_p99+="$(echo "$run" | field p99_us)"$'\n'
  dir=$(folder snap)
  start_ours "$dir" --journal=always --journal-snapshot=64G
  run=$(load --conns 8 --requests "$requests" --mode put --check)
  stop_ours
  none_max+="$(echo "$run" | field max_us)"$'\n'; none_p99+="$(echo "$run" | field p99_us)"$'\n'
done

echo
row "figure" "orvane" "p50 us" "p99 us" "reference" "ratio"
row "disk: 512-byte write + fdatasync (dd dsync) us" "$dsync_us" "" "" "" ""
show() {  # key, title
  local ours theirs a
  IFS='|' read -r ours theirs <<<"${results[$1]}"
  a=$(cut -d' ' -f1 <<<"$ours")
  row "$2" "$a" "$(echo "$ours" | field p50_us)" "$(echo "$ours" | field p99_us)" "$theirs" "$(ratio "$a" "$theirs")"
}
show put_always "put req/s, 8 conn, always (vs fsync always)"
show put_interval "put req/s, 8 conn, interval (vs everysec)"
show get_always "get req/s, 8 conn, journal on (vs Redis)"
a=$(printf '%s' "$replay_s" | median)
row "replay of $replayed records s (line's time)" "$a" "" "" "" ""
a=$(printf '%s' "$replay_wall" | median); b=$(printf '%s' "$off_wall" | median)
row "  start to listening s (vs no journal)" "$a" "" "" "$b" "$(ratio "$a" "$b")"
a=$(printf '%s' "$snap_max" | median); b=$(printf '%s' "$none_max" | median)
row "longest wait us, put 8 conn, snapshots (vs none)" "$a" "" "$(printf '%s' "$snap_p99" | median)" "$b" "$(ratio "$a" "$b")"
row "  p99 of those runs us (vs none)" "$(printf '%s' "$snap_p99" | median)" "" "" \
  "$(printf '%s' "$none_p99" | median)" ""
list() { printf '%s' "$1" | tr '\n' ' '; }
echo "runs, req/s: put always: ${runs[put_always]}; put interval: ${runs[put_interval]}; get: ${runs[get_always]}"
echo "runs: replay s $(list "$replay_s")/ start s $(list "$replay_wall")/ no journal $(list "$off_wall")"
echo "runs: longest wait us with snapshots $(list "$snap_max")/ none $(list "$none_max")"
echo "snapshots begun per snapshot run: $(list "$snapshots")"
grep -qx 0 <<<"$snapshots" &&
  echo "a snapshot run began no snapshot: its longest wait was not one during a snapshot (raise REQUESTS)"
echo "replay journal: $(echo "$made" | field requests) PUTs answered, $journal_bytes bytes; dd: $dd_out"
echo "document: $doc_bytes bytes; folder $work on $(df --output=source "$work" | tail -n 1)"
echo "servers on processors $scpus, load client on $ccpus; $rounds rounds, $requests requests per connection"
