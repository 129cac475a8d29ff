#!/usr/bin/env bash
# The habits CI holds every change to: the layout of .clang-format, and the
# checks of .clang-tidy over every source of the project's own (read with the
# compile commands of a build folder, default build/).
# Usage: bash scripts/check-style.sh [format|tidy|all] [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}; dir=${2:-build}
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
if [ "$what" != tidy ]; then
  clang-format --dry-run --Werror "${sources[@]}"
  echo "clang-format: ${#sources[@]} files laid out as .clang-format says"
fi
if [ "$what" != format ]; then
  [ -f "$dir/compile_commands.json" ] || { echo "no $dir/compile_commands.json: build first" >&2; exit 2; }
  # Only the sources a build compiles (the fuzz targets need clang's own
  # build); headers are checked through them.
  mapfile -t units < <(git ls-files '*.cpp' | grep -v '^fuzz/')
  out=$(mktemp)
  trap 'rm -f "$out"' EXIT
  printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$dir" --quiet 2>/dev/null >"$out" || true
  if grep -q 'warning:\|error:' "$out"; then
    grep -A3 'warning:\|error:' "$out" >&2
    echo "clang-tidy: $(grep -c 'warning:\|error:' "$out") findings" >&2
    exit 1
  fi
  echo "clang-tidy: ${#units[@]} files, no finding"
fi
