#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-fuzz/) and runs each of them.
#
#   bash scripts/fuzz.sh [seconds-per-target]     (default 60)
#
# For each target: every input kept under fuzz/regressions/ (of all targets)
# and every seed is replayed first, then the target fuzzes for the given time
# on a copy of its seed corpus (the committed corpus never grows). Fails when
# any run crashes or breaks an invariant; the crashing input is left in
# build-fuzz/run/<target>/ (copy it to fuzz/regressions/<target>/ once fixed).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: $0 [seconds-per-target]" >&2; exit 2; }
targets=(request_fuzzer flattable_fuzzer document_fuzzer plain_reader_fuzzer)

# clang-14 with its sanitizer and libFuzzer runtimes; llvm-14 for the
# symbolizer that names the functions in a crash report.
bash scripts/install-deps.sh clang-14 libclang-rt-14-dev llvm-14

# CMake drops every option when the compiler of an existing build changes.
if [ -f build-fuzz/CMakeCache.txt ] &&
   ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-14$' build-fuzz/CMakeCache.txt; then
  rm -rf build-fuzz
fi
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DORVANE_FUZZ=ON -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_APP=OFF
cmake --build build-fuzz -j2 --target "${targets[@]}"

run="$root/build-fuzz/run"
rm -rf "$run"
mkdir -p "$run"
# The targets write their files under TMPDIR. The store syncs every file it
# writes: on a memory file system that costs nothing, on a disk it would be
# most of the run.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=$(mktemp -d /dev/shm/orvane_fuzz.XXXXXX)
else
  export TMPDIR="$run/tmp"
  mkdir -p "$TMPDIR"
fi
trap 'rm -rf "$TMPDIR"' EXIT
export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

regressions=()
while IFS= read -r -d '' f; do regressions+=("$f"); done \
  < <(find fuzz/regressions -type f ! -name '.*' -print0 2>/dev/null | sort -z)

passed=0
failed=0
summary=()
for t in "${targets[@]}"; do
  bin="$root/build-fuzz/fuzz/$t"
  dir="$run/$t"
  mkdir -p "$dir/corpus"
  cp fuzz/corpus/"$t"/* "$dir/corpus/"
  status=ok

  echo "== $t: replaying ${#regressions[@]} regression inputs and the seeds"
  if ! "$bin" -artifact_prefix="$dir/" "${regressions[@]}" fuzz/corpus/"$t"/* >"$dir/replay.log" 2>&1; then
    status="replay FAILED"
    tail -n 60 "$dir/replay.log"
  fi

  if [ "$status" = ok ] && [ "$seconds" -gt 0 ]; then
    echo "== $t: fuzzing for $seconds s"
    if ! (cd "$dir" && "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
            -dict="$root/fuzz/$t.dict" -artifact_prefix="$dir/" -print_final_stats=1 \
            corpus >"$dir/fuzz.log" 2>&1); then
      status="CRASH"
      grep -B2 -A40 -m1 -E "ERROR: |invariant broken|runtime error" "$dir/fuzz.log" || tail -n 60 "$dir/fuzz.log"
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/fuzz.log" | tail -n1)
    took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$dir/fuzz.log" | tail -n1)
    status="$status, ${runs:-?} executions in ${took:-?} s"
  fi
  for a in "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*; do
    [ -e "$a" ] && status="$status; input kept: ${a#"$root"/}"
  done
  case "$status" in ok*) passed=$((passed + 1)) ;; *) failed=$((failed + 1)) ;; esac
  summary+=("$t: $status")
done

echo
printf '%s\n' "${summary[@]}"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
