#!/usr/bin/env bash
# The Debian package: cpack builds it from the build tree, its file list and
# control fields are what an installation needs (dependencies derived from
# the binaries), its service settings are a conffile, its maintainer scripts
# stop the service on removal and restart a running one on upgrade, lintian
# reports no error, dpkg installs, reinstalls, removes and purges it without
# a warning (on a copy of the system that this test throws away: removal
# keeps the data, purge deletes it), and the orvane-cli extracted from it
# talks to a server built from the tree (in a private network namespace).
#
# Usage: orvane_package_test.sh BUILD_DIR PROJECT_VERSION
set -uo pipefail
build=$(readlink -f "$1")
version=$2

if [ -z "${ORVANE_PACKAGE_TEST_NETNS:-}" ]; then
  exec env ORVANE_PACKAGE_TEST_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$@"' \
    bash "$0" "$@" || { echo "FAILED: no private network namespace (unshare -n needs root)"; exit 1; }
fi
for tool in cpack dpkg-deb lintian; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is not installed (scripts/install-deps.sh installs it)"; exit 1; }
done

scratch=$(mktemp -d /tmp/orvane-package-test.XXXXXX)
server_pid=""
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAILED: cpack -G DEB"
  exit 1
fi
debs=("$scratch"/out/*.deb)
check "one package is built" [ ${#debs[@]} -eq 1 ]
deb=${debs[0]}
echo "  package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
check "the package carries the project's version" [ "$(dpkg-deb -f "$deb" Version)" = "$version" ]

# --- the file list
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sed 's|^\./||' | sort >"$scratch/files"
cat >"$scratch/expected" <<'LIST'
etc/default/orvane-server
usr/bin/OrvaneServer
usr/bin/orvane-cli
usr/bin/orvane-headless
usr/bin/orvane-journal
usr/lib/systemd/system/orvane-server.service
usr/lib/systemd/system/orvane-server.socket
usr/share/applications/orvane-server.desktop
usr/share/doc/orvane-server/README.md
usr/share/doc/orvane-server/changelog.gz
usr/share/doc/orvane-server/copyright
usr/share/icons/hicolor/scalable/apps/orvane-server.svg
usr/share/man/man1/OrvaneServer.1.gz
usr/share/man/man1/orvane-cli.1.gz
usr/share/man/man1/orvane-headless.1.gz
usr/share/man/man1/orvane-journal.1.gz
usr/share/orvane/orvane-display.sh
LIST
sort -o "$scratch/expected" "$scratch/expected"
check "the package holds exactly the expected files" diff -u "$scratch/expected" "$scratch/files"
programs_executable() {
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ && $NF ~ /^\.\/usr\/bin\// { n++; if ($1 != "-rwxr-xr-x") bad++ } END { exit !(n == 4 && !bad) }'
}
check "the programs are executable" programs_executable

# --- the control fields
depends=$(dpkg-deb -f "$deb" Depends)
echo "  Depends: $depends"
# Every shared library the programs need comes from a package that Depends
# names (pugixml is linked in when it is built in compact mode, libpugixml1v5
# is needed otherwise): the list is the programs' own, not a fixed one.
dpkg-deb -x "$deb" "$scratch/deps-root"
needed_packages() {
  local lib path real candidate
  for lib in $(readelf -d "$scratch/deps-root/usr/bin/OrvaneServer" "$scratch/deps-root/usr/bin/orvane-cli" \
                 "$scratch/deps-root/usr/bin/orvane-journal" |
               sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u); do
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64|64bit/ { print $NF; exit }')
    [ -n "$path" ] || path=$(ldconfig -p | awk -v l="$lib" '$1 == l { print $NF; exit }')
    # dpkg knows a file by the path its package gave, with or without /usr
    # on a merged-/usr system.
    real=$(readlink -f "$path")
    for candidate in "$path" "$real" "${real#/usr}" "/usr$path"; do
      dpkg -S "$candidate" 2>/dev/null | head -1 | cut -d: -f1 | grep . && break
    done
  done | sort -u
}
packages=$(needed_packages)
check "the programs' libraries are found in packages" [ -n "$packages" ]
for library in $packages adduser; do
  check "Depends names $library" bash -c 'tr "," "\n" <<<"$1" | awk "{ print \$1 }" | grep -qxF "$2"' _ "$depends" "$library"
done
for library in libc6 libstdc++6 libqt6widgets6 libqt6network6 libedit2 libexpat1; do
  check "the programs need $library" grep -qxF "$library" <<<"$packages"
done
check "the package has a description" bash -c "[ \$(dpkg-deb -f '$deb' Description | wc -l) -ge 3 ]"
check "the package makes the service's user" bash -c "dpkg-deb -I '$deb' postinst | grep -q 'adduser --system'"
check "the service's settings are the package's one conffile" \
  [ "$(dpkg-deb -I "$deb" conffiles 2>/dev/null)" = /etc/default/orvane-server ]

# --- what the maintainer scripts ask of systemd: each script run under a
# systemd (a private /run holding /run/systemd/system) with deb-systemd-invoke
# and systemctl recorded, not run, and a /var/lib of its own (a tmpfs) where
# the service's folder exists already; the user exists too, so postinst
# makes neither.
dpkg-deb -e "$deb" "$scratch/control"
mkdir -p "$scratch/fake-bin"
for tool in deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$scratch/invoked" >"$scratch/fake-bin/$tool"
  chmod 755 "$scratch/fake-bin/$tool"
done
printf '#!/bin/sh\nexit 0\n' >"$scratch/fake-bin/getent"
chmod 755 "$scratch/fake-bin/getent"
# Runs maintainer script $1 with the arguments that follow; prints what it
# asked of systemd, one request a line.
run_script() {
  local script=$scratch/control/$1
  shift
  rm -f "$scratch/invoked"
  [ -x "$script" ] || { echo "no $script"; return 1; }
  unshare -m sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system &&
    mount -t tmpfs tmpfs /var/lib && mkdir /var/lib/orvane && PATH="$1:$PATH" && shift && "$@"' \
    _ "$scratch/fake-bin" "$script" "$@" || return 1
  cat "$scratch/invoked" 2>/dev/null
}
while IFS='|' read -r what script arguments expected; do
  # shellcheck disable=SC2086
  got=$(run_script "$script" $arguments | paste -sd '|')
  echo "  $script $arguments: ${got:-nothing asked}"
  check "$what" [ "$got" = "$expected" ]
done <<CASES
removing the package stops the service and its socket|prerm|remove|deb-systemd-invoke stop orvane-server.socket orvane-server.service
upgrading it does not stop the service before the new files are in|prerm|upgrade 1.0.0|
a first installation starts nothing|postinst|configure|systemctl --system daemon-reload
an upgrade restarts the service if it runs|postinst|configure 0.9.0|systemctl --system daemon-reload|deb-systemd-invoke try-restart orvane-server.service
removal tells systemd its units are gone|postrm|remove|systemctl --system daemon-reload
CASES

# --- lintian
lintian --tag-display-limit 0 "$deb" >"$scratch/lintian" 2>&1
grep -v 'running with root privileges' "$scratch/lintian" | sed 's/^/  lintian: /'
check "lintian reports no error and no warning" bash -c "! grep -q '^[EW]: ' '$scratch/lintian'"

# --- installation. dpkg runs in a private mount namespace whose /etc, /usr
# and /var are overlays on the machine's own, their changes kept in the
# scratch folder: the package is really installed, maintainer scripts
# included, and the machine is left as it was. Whatever dpkg and the scripts
# print is kept; a line with a warning fails the test, since an installation
# that warns leaves its user to guess whether it worked.
overlay=$scratch/overlay
mkdir -p "$overlay"
user_before=$(getent passwd orvane)
# In the namespace: install, look at what was made, install again over it,
# remove. Each step leaves its output and its status in $overlay.
cat >"$scratch/install-steps" <<'STEPS'
set -u
deb=$1 out=$2
step() {
  local name=$1; shift
  "$@" >"$out/$name.log" 2>&1
  echo $? >"$out/$name.status"
}
step install dpkg -i "$deb"
getent passwd orvane >"$out/passwd"
stat -c '%a %U %G' /var/lib/orvane >"$out/home" 2>&1
/usr/bin/OrvaneServer --version >"$out/server-version" 2>&1
/usr/bin/orvane-cli --version >"$out/cli-version" 2>&1
sed -n 's/^ORVANE_OPTIONS=//p' /etc/default/orvane-server >"$out/settings"
step reinstall dpkg -i "$deb"
mkdir -p /var/lib/orvane/Data
echo kept >/var/lib/orvane/Data/globaldb.xml
step remove dpkg -r orvane-server
cat /var/lib/orvane/Data/globaldb.xml >"$out/data-after-remove" 2>&1
ls /etc/default/orvane-server >"$out/settings-after-remove" 2>&1
step purge dpkg -P orvane-server
ls -d /var/lib/orvane /etc/default/orvane-server >"$out/after-purge" 2>&1
exit 0
STEPS
in_overlay_system() {
  unshare -m --propagation private sh -c '
    set -e
    for d in etc usr var; do
      mkdir -p "$1/$d.upper" "$1/$d.work"
      mount -t overlay overlay -o "lowerdir=/$d,upperdir=$1/$d.upper,workdir=$1/$d.work" "/$d"
    done
    shift
    exec env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      DEBIAN_FRONTEND=noninteractive "$@"' _ "$overlay" "$@"
}
if in_overlay_system bash "$scratch/install-steps" "$deb" "$overlay" 2>"$scratch/overlay.err"; then
  for step in install reinstall remove purge; do
    sed "s/^/  dpkg $step: /" "$overlay/$step.log"
    check "dpkg can $step the package" [ "$(cat "$overlay/$step.status")" = 0 ]
    check "dpkg and the package's scripts print no warning when they $step it" \
      bash -c "! grep -i 'warn' '$overlay/$step.log'"
  done
  check "the installation makes the service's user, with /var/lib/orvane as its home" \
    bash -c "IFS=: read -r name _ _ _ _ home shell <'$overlay/passwd' &&
             [ \"\$name:\$home:\$shell\" = orvane:/var/lib/orvane:/usr/sbin/nologin ]"
  check "the home is made, the user's own and closed to others" [ "$(cat "$overlay/home")" = "750 orvane orvane" ]
  check "the installed server tells its version" [ "$(cat "$overlay/server-version")" = "OrvaneServer $version" ]
  check "the installed orvane-cli tells its version" [ "$(cat "$overlay/cli-version")" = "orvane-cli $version" ]
  check "the installed settings give the service's options" [ "$(cat "$overlay/settings")" = \
    '"--journal=always --reports=log --admin=127.0.0.1:11112 --log-stderr"' ]
  check "removal keeps the data" [ "$(cat "$overlay/data-after-remove")" = kept ]
  check "removal keeps the settings" [ "$(cat "$overlay/settings-after-remove")" = /etc/default/orvane-server ]
  check "purge deletes the data and the settings" \
    bash -c "[ \$(grep -c 'No such file or directory' '$overlay/after-purge') -eq 2 ]"
else
  sed 's/^/  /' "$scratch/overlay.err"
  fail "no private copy of the system to install the package in (unshare -m and overlay mounts need root)"
fi
check "the machine's own users are left as they were" [ "$(getent passwd orvane)" = "$user_before" ]

# --- the extracted client against a server built from the tree
root=$scratch/root
dpkg-deb -x "$deb" "$root"
check "the extracted programs keep no path into the build tree" \
  bash -c "! readelf -d '$root/usr/bin/orvane-cli' '$root/usr/bin/OrvaneServer' | grep -E 'RPATH|RUNPATH' | grep -qF '$build'"
check "the extracted manual pages read" bash -c "MANPATH='$root/usr/share/man' man -P cat orvane-cli 2>/dev/null | grep -q 'exit status\|EXIT STATUS'"

mkdir -p "$scratch/serve/Data"
probe="p$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
printf '<?xml version="1.0" encoding="utf-8"?>\n<base><probe>%s</probe><a>Crème</a></base>\n' "$probe" \
  >"$scratch/serve/Data/globaldb.xml"
printf 'Code;Designation\r\n' >"$scratch/serve/Data/Articles.db"
(cd "$scratch/serve" && QT_QPA_PLATFORM=offscreen exec "$build/app/OrvaneServer" >server.log 2>&1) &
server_pid=$!
cli=$root/usr/bin/orvane-cli
answer=""
for _ in $(seq 100); do
  answer=$("$cli" --timeout 1 get probe 2>/dev/null) && break
  sleep 0.2
done
check "the extracted orvane-cli gets the server's reply" [ "$answer" = "$probe" ]
check "the extracted orvane-cli converts the server's text" [ "$("$cli" get a)" = "Crème" ]
check "the extracted orvane-cli changes the document" \
  bash -c "'$cli' put 'a=été' >/dev/null && [ \"\$('$cli' get a)\" = 'été' ]"

if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed"; exit 1; fi
echo "all checks passed"
