#!/usr/bin/env bash
# Every check of CI, in order: the layout of every source, the test suite
# with warnings as errors, the clang-tidy checks over that build, the same
# suite built with AddressSanitizer and UndefinedBehaviorSanitizer, then each
# fuzz target for a minute (after replaying every kept crash input). Stops at
# the first failure. ORVANE_FUZZ_SECONDS changes the time per fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh clang-format clang-tidy
bash scripts/check-style.sh format
ORVANE_WERROR=ON bash scripts/test.sh
bash scripts/check-style.sh tidy build
ORVANE_WERROR=ON ORVANE_SANITIZE=1 bash scripts/test.sh
bash scripts/fuzz.sh "${ORVANE_FUZZ_SECONDS:-60}"
