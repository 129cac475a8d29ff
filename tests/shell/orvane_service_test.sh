#!/usr/bin/env bash
# The systemd units of the package: systemd-analyze verify accepts the
# service and its socket unit with nothing to say (the launcher and manual
# pages taken from the source tree); the service runs the launcher as its own
# unprivileged user in /var/lib/orvane with the options of its settings file,
# tells systemd when it is ready, restarts on failure and takes port 11111
# from the socket unit; systemd-analyze security rates its sandbox 4.0 or
# less. Copies with a fault are checked too, to show that each check reports
# faults.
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
cp "$source_dir/packaging/orvane-server.socket" "$scratch/units/"

# Verifies unit $1: true when systemd-analyze accepts it and reports nothing.
verify() {
  local output status
  output=$(MANPATH=$scratch/man systemd-analyze verify "$1" 2>&1)
  status=$?
  [ -n "$output" ] && sed 's/^/  systemd-analyze: /' <<<"$output"
  [ "$status" -eq 0 ] && [ -z "$output" ]
}

check "systemd-analyze verify accepts the service" verify "$scratch/units/orvane-server.service"
check "systemd-analyze verify accepts the socket unit" verify "$scratch/units/orvane-server.socket"
sed 's/^Restart=on-failure/Restart=sometimes/' "$scratch/units/orvane-server.service" >"$scratch/units/faulty.service"
check "a faulty copy is reported" bash -c "$(declare -f verify); scratch='$scratch'; ! verify '$scratch/units/faulty.service'"

# What the service must be, property by property.
property() { sed -n "s/^$1=//p" "$unit"; }
user=$(property User)
check "it runs as its own user, not root" bash -c "[ '$user' = orvane ]"
check "its data folder is /var/lib/orvane, made by systemd" [ "$(property StateDirectory)" = orvane ]
check "its working directory is the data folder" [ "$(property WorkingDirectory)" = /var/lib/orvane ]
check "it restarts on failure" [ "$(property Restart)" = on-failure ]
check "its home, for the VNC password, is the data folder" [ "$(property Environment)" = HOME=/var/lib/orvane ]
check "its options come from /etc/default/orvane-server, which may be missing" \
  [ "$(property EnvironmentFile)" = -/etc/default/orvane-server ]
check "the launcher is given those options" [ "$(property ExecStart)" = '/usr/bin/orvane-headless $ORVANE_OPTIONS' ]
check "it tells systemd when it is ready, from the launcher's child" \
  [ "$(property Type):$(property NotifyAccess)" = notify:all ]
check "it has a watchdog" [ -n "$(property WatchdogSec)" ]
check "SIGTERM goes to the launcher, which ends the server before its display" [ "$(property KillMode)" = mixed ]
check "it takes port 11111 from its socket unit" \
  bash -c "grep -qx 'Requires=orvane-server.socket' '$unit' && grep -qx 'ListenStream=0.0.0.0:11111' '$source_dir/packaging/orvane-server.socket'"
check "enabling it enables the socket unit" grep -qx 'Also=orvane-server.socket' "$unit"

# The shipped settings: the options of a server that nobody watches.
settings=$source_dir/packaging/orvane-server.default
options=$(env -i bash -c 'set -a; . "$1"; printf %s "$ORVANE_OPTIONS"' _ "$settings")
check "the settings give the service's options" \
  [ "$options" = "--journal=always --reports=log --admin=127.0.0.1:11112 --log-stderr" ]
check "the settings show --allow, commented" grep -q '^#ORVANE_OPTIONS=.*--allow=' "$settings"

# The sandbox, as systemd-analyze rates it (0 the safest, 10 the most
# exposed); the unit without its sandbox lines must rate worse than the
# bound, or the check would pass whatever the unit says.
# Prints the overall exposure of unit $1.
exposure() {
  systemd-analyze security --offline=yes --no-pager "$1" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'
}
score=$(exposure "$scratch/units/orvane-server.service")
echo "  systemd-analyze security: $score"
check "systemd-analyze security rates the sandbox 4.0 or less" \
  bash -c "[ -n '$score' ] && awk 'BEGIN { exit !($score <= 4.0) }'"
sed '/^# Sandbox\./,/^\[Install\]/{/^\[Install\]/!d}' "$scratch/units/orvane-server.service" \
  >"$scratch/units/unsandboxed.service"
bare=$(exposure "$scratch/units/unsandboxed.service")
echo "  systemd-analyze security without the sandbox: $bare"
check "without its sandbox the unit rates above 4.0" bash -c "[ -n '$bare' ] && awk 'BEGIN { exit !($bare > 4.0) }'"

if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed"; exit 1; fi
echo "all checks passed"
