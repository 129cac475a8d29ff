#!/usr/bin/env bash
# The server's start over a journal that a real run made and a hand then
# damaged, and the journal's two ends of the disk: --journal=off and a full
# one.
#   - the last record cut by 1 to 16 bytes, or its tail zeroed: the server
#     starts, says "journal: torn tail cut", keeps the cut bytes in a .cut-
#     file beside the journal, and serves every change but the last; a
#     restart after more changes finds the journal clean;
#   - a byte flipped in a record in the middle, a record taken out (a gap in
#     the sequence), a journal renamed to another generation, a journal or a
#     document file from another folder, a snapshot that is not the journal's
#     base: the start is refused (standard error says why, beginning
#     "journal: ", naming the file), nothing listens on 11111 and Data/ is
#     left as it was;
#   - --journal=off, the default, leaves Data/ as it was (names, sizes and
#     digests) and a restart loses the changes; with a journal folder present
#     it warns, replays nothing and touches nothing;
#   - a Data/ folder on a small tmpfs that fills under PUTs: the server exits
#     with status 74 and says "journal: " on standard error, the PUT of the
#     failed turn gets no reply, and a restart once space is freed serves
#     every change that was answered.
# It runs in private network and mount namespaces of its own (root). A
# server whose start is refused waits in its report box, which no display
# shows: it is killed by its pid once its standard error has been read.
#
# Usage: orvane_journal_start_test.sh SERVER_BINARY CLI_BINARY
# Exit 0 passed, 1 failed.
set -uo pipefail
server=$(readlink -f "$1")
cli=$(readlink -f "$2")

if [ -z "${ORVANE_JOURNAL_TEST_NS:-}" ]; then
  exec env ORVANE_JOURNAL_TEST_NS=1 unshare -n -m bash -c 'ip link set lo up && exec bash "$@"' \
    bash "$0" "$@" || { echo "FAILED: no private network and mount namespaces (unshare -n -m needs root)"; exit 1; }
fi

scratch=$(mktemp -d /tmp/orvane-journal-start-test.XXXXXX)
server_pid=""
mounted=""
cleanup() {
  [ -n "$server_pid" ] && kill -9 "$server_pid" 2>/dev/null
  wait 2>/dev/null
  [ -n "$mounted" ] && umount "$mounted" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
export QT_QPA_PLATFORM=offscreen
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

probe="p$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
other_probe="q$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"

# A Data/ fixture in DIR whose document holds PROBE.
fixture() {
  mkdir -p "$1/Data"
  printf '<?xml version="1.0" encoding="utf-8"?>\n<base><probe>%s</probe></base>\n' "$2" >"$1/Data/globaldb.xml"
  printf 'Code;Designation\r\n' >"$1/Data/Articles.db"
}

# Starts the server in DIR with the arguments that follow; its standard
# error goes to DIR.err (appended), its output to DIR.out.
start_server() {
  local dir=$1
  shift
  (cd "$dir" && exec "$server" "$@") >>"$dir.out" 2>>"$dir.err" &
  server_pid=$!
}
# Waits until the server answers the probe PROBE; false when it ends first
# or does not within 20 s.
wait_serving() {
  local answer
  for _ in $(seq 200); do
    answer=$("$cli" --timeout 1 get probe 2>/dev/null) && [ "$answer" = "$1" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# Waits until standard error DIR.err holds a line beginning "journal: " that
# is no replay report, or the server has ended; false after 20 s.
wait_refusal() {
  for _ in $(seq 200); do
    grep '^journal: ' "$1.err" | grep -qv '^journal: replayed ' && return 0
    kill -0 "$server_pid" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}
kill_server() {
  [ -n "$server_pid" ] || return 0
  kill -9 "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=""
}
listening() { ss -Hltn 'sport = :11111' | grep -q .; }
# Names, sizes, modification times and digests of everything under DIR.
listing() {
  (cd "$1" && find . -printf '%p %y %s %T@\n' | sort && find . -type f -print0 | sort -z | xargs -0r sha256sum)
}
u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
# The offsets of the records of journal FILE, one a line, and as the last
# line the offset where the records end (a zero or foreign mark ends them,
# so a file preallocated past its records is read right).
records() {
  local file=$1 off=96 size len
  size=$(stat -c %s "$file")
  while [ $((off + 32)) -le "$size" ] && [ "$(dd if="$file" bs=1 skip=$((off + 28)) count=4 2>/dev/null)" = ORRC ]; do
    len=$(u32 "$file" $((off + 4)))
    [ $((off + 32 + len)) -le "$size" ] || break
    echo "$off"
    off=$((off + 32 + (len + 7) / 8 * 8))
  done
  echo "$off"
}
# Overwrites COUNT bytes of FILE at OFFSET with zeros, keeping its size.
zero_bytes() { dd if=/dev/zero of="$1" bs=1 seek="$2" count="$3" conv=notrunc status=none; }
# Flips every bit of the byte of FILE at OFFSET.
flip_byte() {
  local byte
  byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  printf '%b' "\\0$(printf '%03o' $((byte ^ 255)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# --- a journal that a real server made: ten PUTs, each answered (and so
# synced) before the next, then a kill. Every path is 16 bytes: a record is
# 48 bytes with no padding, so any cut of 1 to 16 bytes falls in its path.
keys=(k01 k02 k03 k04 k05 k06 k07 k08 k09 k10)
value() { printf 'v%09d' "$((10#${1#k}))"; }
made=$scratch/made
fixture "$made" "$probe"
start_server "$made" --journal=always
if ! wait_serving "$probe"; then
  fail "the server with --journal=always serves"
  cat "$made.err"
  exit 1
fi
for k in "${keys[@]}"; do "$cli" --timeout 5 put "t.$k=$(value "$k")" >/dev/null || fail "PUT t.$k answered"; done
kill_server
journal=Data/journal/journal-1.log
mapfile -t offsets < <(records "$made/$journal")
check "the run made a journal of ten records of 48 bytes" \
  [ "${#offsets[@]}" -eq 11 -a $((offsets[10] - offsets[9])) -eq 48 ]
last=${offsets[9]}
end=${offsets[10]}

# Copies the made Data/ folder to a case's folder of its own; prints it.
case_from() {
  local dir=$scratch/case.$1
  mkdir -p "$dir"
  cp -a "$2/Data" "$dir/Data"
  echo "$dir"
}
# Checks that the server in DIR serves every key but the last as made, and
# the last one (or, with "all", every key) as given by its value or none.
serves_all_but_last() {
  local dir=$1 what=$2 got expected
  got=$(for k in "${keys[@]}" k11; do echo "get t.$k"; done | "$cli" --timeout 5)
  expected=$(for k in "${keys[@]:0:9}"; do value "$k"; echo; done; echo; echo "${3:-}")
  check "$what: every change but the last is served, the last is not" [ "$got" = "$expected" ]
}

# --- torn tails: the server starts, says so, keeps the bytes it cut.
torn_case() {  # name, damage command words (run on the journal)
  local name=$1 dir kept original_tail cut_bytes
  shift
  dir=$(case_from "$name" "$made")
  original_tail=$(od -An -tx1 -v -j "$last" "$dir/$journal" | tr -d ' \n')
  "$@" "$dir/$journal"
  cut_bytes=$(od -An -tx1 -v -j "$last" "$dir/$journal" | tr -d ' \n')
  start_server "$dir" --journal=always
  if ! wait_serving "$probe"; then
    fail "$name: the server starts"
    cat "$dir.err"
    kill_server
    return
  fi
  check "$name: standard error says the torn tail was cut" grep -q '^journal: torn tail cut from ' "$dir.err"
  check "$name: standard error names the journal and the byte" \
    grep -q "^journal: torn tail cut from .*journal-1.log at byte $last " "$dir.err"
  kept=$dir/$journal.cut-$last
  check "$name: the cut bytes are kept beside the journal, as they were" \
    [ -f "$kept" -a "$(od -An -tx1 -v "$kept" | tr -d ' \n')" = "$cut_bytes" ]
  check "$name: the journal ends where its last whole record ends" [ "$(stat -c %s "$dir/$journal")" -eq "$last" ]
  [ "$cut_bytes" != "$original_tail" ] || fail "$name: the damage changed nothing"
  serves_all_but_last "$dir" "$name"
  kill_server
}
for n in $(seq 16); do torn_case "cut-$n" truncate -s $((end - n)); done
# The last N bytes zeroed in place (a crash that left the file's length
# but not its bytes): its path, then the path and sequence number too, then
# the whole record.
zero_tail() { zero_bytes "$2" $((end - $1)) "$1"; }
for n in 8 16 40 48; do torn_case "zeroed-$n" zero_tail "$n"; done

# After a cut, the journal goes on from there: a change made then survives
# the next start, which finds the journal clean.
dir=$scratch/case.cut-5
start_server "$dir" --journal=always
if wait_serving "$probe"; then
  "$cli" --timeout 5 put "t.k11=$(value k11)" >/dev/null || fail "after a cut: a PUT is answered"
  kill_server
  : >"$dir.err"
  start_server "$dir" --journal=always
  if wait_serving "$probe"; then
    check "after a cut: the next start cuts nothing" bash -c '! grep -q "^journal: torn" "$1"' _ "$dir.err"
    serves_all_but_last "$dir" "after a cut" "$(value k11)"
  else
    fail "after a cut: the second start serves"
    cat "$dir.err"
  fi
else
  fail "after a cut: the server starts again"
fi
kill_server

# --- refusals: standard error says why, nothing listens, nothing changes.
refused_case() {  # name, the texts the message must hold ("|" between them), damage command words (run in Data/)
  local name=$1 names=$2 dir before message word words
  shift 2
  dir=$(case_from "$name" "${FROM:-$made}")
  (cd "$dir/Data" && "$@") || { fail "$name: the damage could not be made"; return; }
  before=$(listing "$dir/Data")
  start_server "$dir" --journal=always
  if ! wait_refusal "$dir"; then
    fail "$name: standard error says why within 20 s"
  fi
  sleep 0.3
  message=$(grep -m1 '^journal: ' "$dir.err")
  echo "  $name: $message"
  check "$name: the start is refused on standard error, beginning \"journal: \"" \
    bash -c '[ -n "$1" ] && ! grep -q "^journal: replayed " <<<"$1"' _ "$message"
  IFS='|' read -ra words <<<"$names"
  for word in "${words[@]}"; do check "$name: the message names $word" grep -qF -- "$word" <<<"$message"; done
  check "$name: nothing listens on 11111" bash -c '! ss -Hltn "sport = :11111" | grep -q .'
  check "$name: nothing is served" bash -c '! "$1" --timeout 1 get probe >/dev/null 2>&1' _ "$cli"
  kill_server
  check "$name: Data/ is left as it was" [ "$(listing "$dir/Data")" = "$before" ]
}
mid=${offsets[4]}
# The fifth record is damaged or missing: the message says where.
where="journal-1.log|record 5|byte $mid"
refused_case flipped-byte "$where" flip_byte "journal/journal-1.log" $((mid + 32 + 5))
refused_case flipped-header-byte "$where" flip_byte "journal/journal-1.log" $((mid + 9))
take_out_record() {  # journal, offset of the record, its length
  local f=$1
  { head -c "$2" "$f"; tail -c +$(($2 + $3 + 1)) "$f"; } >"$f.new" && mv "$f.new" "$f"
}
refused_case sequence-gap "$where" take_out_record "journal/journal-1.log" "$mid" 48
refused_case another-generation "journal-3.log" mv journal/journal-1.log journal/journal-3.log

# A journal and a document of another folder: the same PUTs over another
# document file.
other=$scratch/other
fixture "$other" "$other_probe"
start_server "$other" --journal=always
if wait_serving "$other_probe"; then
  for k in "${keys[@]}"; do "$cli" --timeout 5 put "t.$k=$(value "$k")" >/dev/null; done
else
  fail "the other folder's server serves"
fi
kill_server
refused_case foreign-journal "globaldb.xml|journal-1.log" cp "$other/$journal" journal/journal-1.log
refused_case foreign-document "globaldb.xml|journal-1.log" cp "$other/Data/globaldb.xml" globaldb.xml

# A journal whose base is a snapshot: with a bound of 1K the server takes one
# within a second of passing it; the start from it serves every change.
snap=$scratch/snap
fixture "$snap" "$probe"
start_server "$snap" --journal=always --journal-snapshot=1K
snapshot=""
if wait_serving "$probe"; then
  for i in $(seq 40); do echo "put s.k$i=w$i"; done | "$cli" --timeout 5 >/dev/null || fail "snapshot: the PUTs are answered"
  # Taken once the snapshot is whole and sealed: the journal it replaces is
  # then gone.
  for _ in $(seq 50); do
    snapshot=$(cd "$snap/Data/journal" && ls snapshot-*.xml 2>/dev/null | head -1)
    [ -n "$snapshot" ] && [ ! -e "$snap/$journal" ] && break
    snapshot=""
    sleep 0.1
  done
  for i in $(seq 41 45); do echo "put s.k$i=w$i"; done | "$cli" --timeout 5 >/dev/null || fail "snapshot: the later PUTs are answered"
fi
kill_server
check "snapshot: a snapshot was taken past the bound" [ -n "$snapshot" ]
if [ -n "$snapshot" ]; then
  dir=$(case_from snapshot-start "$snap")
  start_server "$dir" --journal=always
  if wait_serving "$probe"; then
    got=$(for i in $(seq 45); do echo "get s.k$i"; done | "$cli" --timeout 5)
    check "snapshot: a start from it serves every change" [ "$got" = "$(for i in $(seq 45); do echo "w$i"; done)" ]
    check "snapshot: standard error says it was replayed over it" grep -q "^journal: replayed .* over .*$snapshot" "$dir.err"
  else
    fail "snapshot: a start from it serves"
    cat "$dir.err"
  fi
  kill_server
  other_snapshot() { sed -i 's/w7</x7</' "journal/$snapshot"; }
  FROM=$snap refused_case snapshot-not-the-base "$snapshot" other_snapshot
  FROM=$snap refused_case snapshot-missing "$snapshot" rm "journal/$snapshot"
fi

# --- --journal=off (and no option): Data/ stays as it was, changes are lost.
for arguments in "" "--journal=off"; do
  name="off${arguments:+ ($arguments)}"
  dir=$scratch/off$arguments
  fixture "$dir" "$probe"
  before=$(listing "$dir/Data")
  # shellcheck disable=SC2086 # no argument, or one
  start_server "$dir" $arguments
  if wait_serving "$probe"; then
    "$cli" --timeout 5 put "t.k01=$(value k01)" >/dev/null
    check "$name: a PUT is served" [ "$("$cli" --timeout 5 get t.k01)" = "$(value k01)" ]
    "$cli" --timeout 5 delete probe >/dev/null
  else
    fail "$name: the server serves"
  fi
  kill_server
  check "$name: Data/ is exactly as it was" [ "$(listing "$dir/Data")" = "$before" ]
  check "$name: no journal line on standard error" bash -c '! grep -q "journal" "$1"' _ "$dir.err"
  # shellcheck disable=SC2086
  start_server "$dir" $arguments
  if wait_serving "$probe"; then
    check "$name: a restart has lost the changes" [ -z "$("$cli" --timeout 5 get t.k01)" ]
  else
    fail "$name: the server serves again, with the probe it lost"
  fi
  kill_server
done

dir=$(case_from off-over-journal "$made")
before=$(listing "$dir/Data")
start_server "$dir" --journal=off
if wait_serving "$probe"; then
  check "off over a journal: it is not replayed" [ -z "$("$cli" --timeout 5 get t.k01)" ]
  "$cli" --timeout 5 put "t.k01=changed" >/dev/null
else
  fail "off over a journal: the server serves"
fi
kill_server
warning=$(grep '^journal: ' "$dir.err")
echo "  off over a journal: $warning"
check "off over a journal: one warning line" [ "$(grep -c . <<<"$warning")" -eq 1 ]
check "off over a journal: it says the journal is not replayed" \
  grep -Eq '^journal: (\./)?Data/journal holds a journal that this start does not replay' <<<"$warning"
check "off over a journal: Data/ is exactly as it was" [ "$(listing "$dir/Data")" = "$before" ]

# --- a disk that fills: Data/ on a small tmpfs.
full=$scratch/full
mkdir -p "$full/Data"
if why=$(mount -t tmpfs -o size=2m,mode=0755 tmpfs "$full/Data" 2>&1); then
  mounted=$full/Data
  fixture "$full" "$probe"
  start_server "$full" --journal=always
  if wait_serving "$probe"; then
    for i in $(seq 5); do "$cli" --timeout 5 put "e.a$i=before$i" >/dev/null || fail "full disk: PUT $i is answered"; done
    # Fill the disk but for 16 KiB, then PUT 1 KiB values until the server ends.
    head -c 16384 /dev/zero >"$full/Data/room"
    dd if=/dev/zero of="$full/Data/filler" bs=4096 status=none 2>/dev/null
    rm "$full/Data/room"
    pad=$(head -c 1000 /dev/zero | tr '\0' x)
    for i in $(seq 200); do echo "put e.b$i=$i$pad"; done | "$cli" --timeout 5 >"$full.replies" 2>"$full.cli"
    cli_status=$?
    answered=$(wc -l <"$full.replies")
    for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    wait "$server_pid"
    status=$?
    server_pid=""
    echo "  full disk: $answered PUTs answered after the disk filled; exit status $status; $(grep '^journal: ' "$full.err" | grep -v -m1 '^journal: replayed ')"
    check "full disk: the server exits with status 74" [ "$status" -eq 74 ]
    check "full disk: standard error says why, beginning \"journal: \" and naming the system's reason" grep -q '^journal: .*No space left on device' "$full.err"
    check "full disk: the PUTs were answered until the disk was full, then one was not" \
      [ "$cli_status" -ne 0 -a "$answered" -ge 1 -a "$answered" -lt 200 ]
    rm "$full/Data/filler"
    : >"$full.err"
    start_server "$full" --journal=always
    if wait_serving "$probe"; then
      got=$({ for i in $(seq 5); do echo "get e.a$i"; done; for i in $(seq "$answered"); do echo "get e.b$i"; done; } |
        "$cli" --timeout 5)
      expected=$({ for i in $(seq 5); do echo "before$i"; done; for i in $(seq "$answered"); do echo "$i$pad"; done; })
      check "full disk: the restart serves every change that was answered" [ "$got" = "$expected" ]
    else
      fail "full disk: the server starts once space is freed"
      cat "$full.err"
    fi
    kill_server
  else
    fail "full disk: the server serves from the tmpfs"
    cat "$full.err"
    kill_server
  fi
  umount "$full/Data" && mounted=""
else
  fail "full disk: cannot mount a tmpfs on $full/Data ($why): the case did not run"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
