#!/usr/bin/env bash
# Builds everything and runs every test. With ORVANE_SANITIZE=1 the build
# uses AddressSanitizer and UndefinedBehaviorSanitizer (in build-asan/); with
# ORVANE_WERROR=ON every warning of the project's own code is an error.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

if [ "${ORVANE_SANITIZE:-0}" = 1 ]; then
  dir=build-asan; extra=(-DORVANE_SANITIZE=ON)
  # Leaks inside system libraries that are not ours (tests/lsan.supp).
  export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
else
  dir=build; extra=()
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_WERROR="${ORVANE_WERROR:-OFF}" "${extra[@]}"
cmake --build "$dir"
export QT_QPA_PLATFORM=offscreen QTEST_DISABLE_STACK_DUMP=1
ctest --test-dir "$dir" --output-on-failure -j2
