#!/usr/bin/env bash
# The systemd service of the package: systemd-analyze verify accepts it with
# nothing to say (its launcher and manual pages taken from the source tree),
# and it runs the launcher as its own unprivileged user in /var/lib/orvane,
# restarting it on failure. A copy with a fault is checked too, to show that
# the check reports faults.
#
# Usage: orvane_service_test.sh SOURCE_DIR
# Exit 0 passed, 1 failed, 77 skipped (no systemd-analyze).
set -uo pipefail
source_dir=$(readlink -f "$1")
unit=$source_dir/packaging/orvane-server.service
command -v systemd-analyze >/dev/null || { echo "SKIPPED: systemd-analyze is not installed"; exit 77; }

scratch=$(mktemp -d /tmp/orvane-service-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

# The unit as installed, with /usr/bin/ pointing into the source tree (where
# the launcher is scripts/orvane-headless) and the manual pages beside it.
mkdir -p "$scratch/bin" "$scratch/man/man1" "$scratch/units"
cp "$source_dir/scripts/orvane-headless" "$scratch/bin/"
cp "$source_dir"/packaging/*.1 "$scratch/man/man1/"
sed "s|/usr/bin/|$scratch/bin/|" "$unit" >"$scratch/units/orvane-server.service"

# Verifies unit $1: true when systemd-analyze accepts it and reports nothing.
verify() {
  local output status
  output=$(MANPATH=$scratch/man systemd-analyze verify "$1" 2>&1)
  status=$?
  [ -n "$output" ] && sed 's/^/  systemd-analyze: /' <<<"$output"
  [ "$status" -eq 0 ] && [ -z "$output" ]
}

check "systemd-analyze verify accepts the unit" verify "$scratch/units/orvane-server.service"
sed 's/^Restart=on-failure/Restart=sometimes/' "$scratch/units/orvane-server.service" >"$scratch/units/faulty.service"
check "a faulty copy is reported" bash -c "$(declare -f verify); scratch='$scratch'; ! verify '$scratch/units/faulty.service'"

# What the service must be, property by property.
property() { sed -n "s/^$1=//p" "$unit"; }
user=$(property User)
check "it runs as its own user, not root" bash -c "[ '$user' = orvane ]"
check "its data folder is /var/lib/orvane, made by systemd" [ "$(property StateDirectory)" = orvane ]
check "its working directory is the data folder" [ "$(property WorkingDirectory)" = /var/lib/orvane ]
check "it runs the headless launcher" [ "$(property ExecStart)" = /usr/bin/orvane-headless ]
check "it restarts on failure" [ "$(property Restart)" = on-failure ]
check "its home, for the VNC password, is the data folder" [ "$(property Environment)" = HOME=/var/lib/orvane ]

if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed"; exit 1; fi
echo "all checks passed"
