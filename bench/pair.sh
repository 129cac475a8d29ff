#!/usr/bin/env bash
# Paired runs of two builds of the server under the same load, for deciding
# whether a change pays: the two servers take turns on one processor, round
# after round (each first in every other round), so that a slow moment of the
# machine falls on both, and the median of each and their ratio (B / A) are
# printed.
#
# Usage: bash bench/pair.sh A-build-folder B-build-folder [mode=get] [conns=8] [rounds=7]
#   each folder is a Release build holding app/OrvaneServer and bench/{gen_tables,import_bench,loadclient}
#   (cmake -S . -B <folder> -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF;
#    cmake --build <folder> --target OrvaneServer gen_tables import_bench loadclient)
# PAIR_CPUS="server,client" names the two processors (default: the first two
# this shell may use). Runs in a private network namespace of its own.
set -euo pipefail
[ $# -ge 2 ] || { sed -n 2,12p "$0" >&2; exit 2; }
a=$(cd "$1" && pwd); b=$(cd "$2" && pwd)
mode=${3:-get}; conns=${4:-8}; rounds=${5:-7}
if [ -z "${PAIR_IN_NETNS:-}" ]; then
  exec unshare -n env PAIR_IN_NETNS=1 bash -c 'ip link set lo up; ulimit -n 20000 2>/dev/null || true; exec bash "$0" "$@"' \
    "$0" "$a" "$b" "$mode" "$conns" "$rounds"
fi
if [ -n "${PAIR_CPUS:-}" ]; then
  IFS=, read -r scpu ccpu <<<"$PAIR_CPUS"
else
  read -r scpu ccpu < <(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status | tr ',' '\n' |
    awk -F- '{for (i = $1; i <= ($2 == "" ? $1 : $2); i++) print i}' | head -2 | tr '\n' ' '; echo)
fi
work=$(mktemp -d /tmp/orvane-pair.XXXXXX)
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/Data"
"$a/bench/gen_tables" "$work/Data" 100000 20000 1 >/dev/null
printf '<?xml version="1.0" encoding="utf-8"?>\n<globaldb/>\n' >"$work/Data/globaldb.xml"
"$a/bench/import_bench" "$work" >/dev/null 2>&1

median() { sort -n | awk '{l[NR] = $0} END {print l[int((NR + 1) / 2)]}'; }
run() {  # build-folder -> requests/s of one run
  (cd "$work" && QT_QPA_PLATFORM=offscreen exec taskset -c "$scpu" "$1/app/OrvaneServer" >/dev/null 2>&1) &
  server=$!
  for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/11111) 2>/dev/null && break; sleep 0.05; done
  taskset -c "$ccpu" "$a/bench/loadclient" --keys "$work/Data/Articles.db" --conns "$conns" --mode "$mode" \
    --requests 20000 --seconds 60 --check | sed -n 's/.* rps=\([^ ]*\).*/\1/p'
  kill "$server"; wait "$server" 2>/dev/null || true; server=""
}
ra=""; rb=""; ratios=""
for i in $(seq "$rounds"); do
  # Each build goes first in every other round: the second run of a round
  # can find the machine in another state than the first.
  if [ $((i % 2)) = 1 ]; then x=$(run "$a"); y=$(run "$b"); else y=$(run "$b"); x=$(run "$a"); fi
  ra+="$x"$'\n'; rb+="$y"$'\n'
  ratios+="$(awk -v x="$x" -v y="$y" 'BEGIN {printf "%.3f", y / x}')"$'\n'
  echo "round $i: A $x  B $y" >&2
done
ma=$(printf '%s' "$ra" | median); mb=$(printf '%s' "$rb" | median)
echo "$mode, $conns conn, $rounds rounds, server on $scpu, client on $ccpu"
echo "A $ma req/s  B $mb req/s  B/A $(awk -v x="$ma" -v y="$mb" 'BEGIN {printf "%.3f", y / x}')" \
  "(per round: $(printf '%s' "$ratios" | sort -n | tr '\n' ' '))"
