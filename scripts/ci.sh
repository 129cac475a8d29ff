#!/usr/bin/env bash
# Every check of CI, in order: the test suite, the same suite built with
# AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz target for
# a minute (after replaying every kept crash input). Stops at the first
# failure. ORVANE_FUZZ_SECONDS changes the time per fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/test.sh
ORVANE_SANITIZE=1 bash scripts/test.sh
bash scripts/fuzz.sh "${ORVANE_FUZZ_SECONDS:-60}"
