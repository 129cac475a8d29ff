#!/usr/bin/env bash
# The package under a real systemd: the package built from the build tree is
# installed in a throw-away container (a root of its own whose /etc, /usr and
# /var are overlays on the machine's, the rest private: /tmp, /run, /dev and
# /root are memory file systems, /sys and /proc/sys read-only, its own
# network, process, mount and control-group namespaces, the unified
# control-group hierarchy of its own group alone) with systemd as its
# first process. Checked there, with the unit's whole sandbox in force:
# the service starts through its socket unit and reports ready; its window
# is on the launcher's display (Xvfb, the server on the X platform, VNC on
# 127.0.0.1); systemd holds port 11111 and the server serves it; /readyz
# answers 200; systemd-analyze security rates the running unit 4.0 or less;
# an upgrade (the package installed again) restarts the running server and a
# change acknowledged before it is served after it; a stop is clean; remove
# stops the service and its socket and keeps /var/lib/orvane, purge deletes
# it. Nothing of the machine is changed: every write lands in the scratch
# folder or in memory, and the container ends with its first process.
#
# Usage: orvane_systemd_test.sh BUILD_DIR
# Exit 0 passed, 1 failed, 77 skipped (no Xvfb or x11vnc).
set -uo pipefail
build=$(readlink -f "$1")
for tool in Xvfb x11vnc curl cpack; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
[ -x /lib/systemd/systemd ] || { echo "SKIPPED: systemd is not installed"; exit 77; }

scratch=$(mktemp -d /tmp/orvane-systemd-test.XXXXXX)
root=$scratch/root
container_pid="" unshare_pid=""
cgroup_name=$(basename "$scratch")
# The unified control-group hierarchy (cgroup2), which the container's
# systemd runs on alone, in a group of its own.
if [ "$(stat -f -c %T /sys/fs/cgroup)" = cgroup2fs ]; then cgroups=/sys/fs/cgroup; else cgroups=/sys/fs/cgroup/unified; fi
[ "$(stat -f -c %T "$cgroups" 2>/dev/null)" = cgroup2fs ] || { echo "SKIPPED: no cgroup2 hierarchy"; exit 77; }
# Removes the control groups that the container's systemd made under ours,
# deepest first.
remove_cgroups() {
  [ -d "$cgroups/$cgroup_name" ] && find "$cgroups/$cgroup_name" -depth -type d -exec rmdir {} + 2>/dev/null
}
finish() {
  if [ -n "$container_pid" ]; then
    kill -KILL "$container_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$container_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  [ -n "$unshare_pid" ] && wait "$unshare_pid" 2>/dev/null
  remove_cgroups
  umount -R "$root" 2>/dev/null
  rm -rf "$scratch"
}
trap finish EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAILED: cpack -G DEB"
  exit 1
fi
debs=("$scratch"/out/*.deb)

# --- the container's root
mkdir -p "$root"
cat >"$scratch/enter" <<'ENTER'
set -e
scratch=$1 root=$1/root cgroup_name=$2 cgroups=$3
# A control group of our own, the root of the container's control-group
# namespace: the hierarchy mounted in the container shows only what is
# under it, and systemd makes its groups there.
mkdir -p "$cgroups/$cgroup_name"
echo $$ >"$cgroups/$cgroup_name/cgroup.procs"
exec unshare --mount --propagation private --pid --fork --uts --ipc --net --cgroup sh -c '
  set -e
  scratch=$1 root=$1/root
  mount -t tmpfs -o mode=755 tmpfs "$root"
  for d in etc usr var; do
    mkdir -p "$scratch/$d.upper" "$scratch/$d.work" "$root/$d"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$scratch/$d.upper,workdir=$scratch/$d.work" "$root/$d"
  done
  for link in bin lib lib32 lib64 sbin; do [ -L "/$link" ] && ln -s "$(readlink "/$link")" "$root/$link"; done
  for d in tmp run root dev srv; do mkdir -p "$root/$d"; mount -t tmpfs -o mode=755 tmpfs "$root/$d"; done
  chmod 1777 "$root/tmp"
  for node in null zero full random urandom tty; do
    touch "$root/dev/$node"; mount --bind "/dev/$node" "$root/dev/$node"
  done
  mkdir -p "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  mkdir -p "$root/sys" "$root/proc"
  mount -t sysfs -o ro sysfs "$root/sys"
  mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup"
  mount -t proc proc "$root/proc"
  mount --bind "$root/proc/sys" "$root/proc/sys"
  mount -o remount,bind,ro "$root/proc/sys"
  ip link set lo up
  # Only what the test needs starts with the system: no sysctl, no clock,
  # no module, no file system of the machine, nothing of its own services.
  rm -f "$root"/usr/lib/systemd/system/sysinit.target.wants/* "$root"/etc/systemd/system/*.wants/*
  ln -s /usr/lib/systemd/system/systemd-journald.service "$root/usr/lib/systemd/system/sysinit.target.wants/"
  : >"$root/etc/fstab"
  # A machine built for containers may forbid maintainer scripts to start
  # services (policy-rc.d); a machine that runs systemd has none.
  rm -f "$root/usr/sbin/policy-rc.d"
  printf "[Unit]\nDescription=the test container\n" >"$root/etc/systemd/system/orvane-test.target"
  exec env -i PATH=/usr/sbin:/usr/bin container=orvane-test chroot "$root" /lib/systemd/systemd --system --unit=orvane-test.target \
    </dev/null >"$scratch/systemd.log" 2>&1
' sh "$scratch"
ENTER
bash "$scratch/enter" "$scratch" "$cgroup_name" "$cgroups" &
unshare_pid=$!
# The container's first process: systemd, the child of unshare.
for _ in $(seq 100); do
  container_pid=$(pgrep -P "$unshare_pid" 2>/dev/null | head -1)
  [ -n "$container_pid" ] && [ "$(readlink "/proc/$container_pid/exe" 2>/dev/null)" = /usr/lib/systemd/systemd ] && break
  sleep 0.1
done
# Runs a command in the container, 60 seconds at most.
in_container() {
  timeout 60 nsenter -t "$container_pid" -m -u -i -n -p -r -w env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive "$@"
}
state=""
for _ in $(seq 100); do
  state=$(in_container systemctl is-system-running 2>/dev/null)
  case $state in running | degraded) break ;; esac
  sleep 0.2
done
echo "  container systemd $container_pid: $state"
if [ "$state" != running ] && [ "$state" != degraded ]; then
  cat "$scratch/systemd.log" 2>/dev/null | tail -20
  echo "FAILED: no systemd in the container (it needs root, namespaces and cgroups)"
  exit 1
fi

# --- installation and start
# (The container's /srv is its own memory file system: the package is copied in through it.)
in_container sh -c 'cat >/srv/orvane-server.deb' <"${debs[0]}"
in_container dpkg -i /srv/orvane-server.deb >"$scratch/install.log" 2>&1
check "dpkg installs the package under systemd" [ $? -eq 0 ]
check "and prints no warning" bash -c "! grep -qi warn '$scratch/install.log'"
show() { in_container systemctl show -P "$1" "${2:-orvane-server.service}"; }
check "the installation starts nothing" [ "$(show ActiveState):$(show LoadState)" = inactive:loaded ]
in_container systemctl start orvane-server.socket orvane-server.service
check "the service starts and reports ready (Type=notify)" [ "$(show ActiveState):$(show SubState)" = active:running ]
echo "  status: $(show StatusText)"
main_pid=$(show MainPID)
user_of() { in_container ps -o user= -p "$1" | tr -d ' '; }
check "the launcher runs as orvane" [ "$(user_of "$main_pid")" = orvane ]
xvfb=$(in_container pgrep -x -P "$main_pid" Xvfb)
vnc=$(in_container pgrep -x -P "$main_pid" x11vnc)
# (The server may run itself again under another name: the launcher's third child.)
server_pid=$(in_container pgrep -P "$main_pid" | grep -vxF -e "${xvfb:-none}" -e "${vnc:-none}")
echo "  launcher $main_pid: server ${server_pid:-none}, Xvfb ${xvfb:-none}, x11vnc ${vnc:-none}"
check "the display runs under the sandbox: Xvfb and x11vnc" test -n "$xvfb" -a -n "$vnc"
platform=$([ -n "$server_pid" ] && in_container cat "/proc/$server_pid/environ" | tr '\0' '\n' | grep '^QT_QPA_PLATFORM=')
check "the server runs as orvane, on the X platform" \
  test -n "$server_pid" -a "$(user_of "${server_pid:-0}")" = orvane -a "$platform" = QT_QPA_PLATFORM=xcb
in_container ss -ltnpH >"$scratch/listening"
sed 's/^/  listening: /' "$scratch/listening"
check "systemd holds port 11111" grep -Eq '0\.0\.0\.0:11111 .*"systemd",pid=1,' "$scratch/listening"
check "VNC listens on 127.0.0.1:5900 only" \
  [ "$(grep -F "pid=$vnc," "$scratch/listening" | awk '{ print $4 }' | paste -sd ' ')" = 127.0.0.1:5900 ]
cli() { in_container orvane-cli --timeout 5 "$@"; }
check "the server serves port 11111" [ "$(cli --ids get probe)" = '1;' ]
check "/readyz answers 200" [ "$(in_container curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:11112/readyz)" = 200 ]
in_container journalctl -u orvane-server --no-pager >"$scratch/journal" 2>&1
check "the journal shows the launcher's and the server's lines" grep -q 'the window is on the private display' "$scratch/journal"
score=$(in_container systemd-analyze security --no-pager orvane-server.service 2>/dev/null |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "  systemd-analyze security of the running unit: $score"
check "systemd-analyze security rates the running unit 4.0 or less" \
  bash -c "[ -n '$score' ] && awk 'BEGIN { exit !($score <= 4.0) }'"

# --- an upgrade restarts the running server; the acknowledged change stays
cli put 'kept=before the upgrade' >/dev/null
in_container dpkg -i /srv/orvane-server.deb >"$scratch/upgrade.log" 2>&1
upgrade_status=$?
sed 's/^/  dpkg upgrade: /' "$scratch/upgrade.log"
check "dpkg installs the package again over the running service" [ "$upgrade_status" -eq 0 ]
check "and prints no warning" bash -c "! grep -qi warn '$scratch/upgrade.log'"
new_pid=$(show MainPID)
echo "  launcher before $main_pid, after ${new_pid:-none}"
check "the upgrade restarts the running service" \
  test "$(show ActiveState)" = active -a -n "$new_pid" -a "$new_pid" != 0 -a "$new_pid" != "$main_pid"
check "a change acknowledged before the upgrade is served after it" [ "$(cli get kept)" = "before the upgrade" ]

# --- stop, remove, purge
in_container systemctl stop orvane-server.service 2>/dev/null
check "a stop ends the service cleanly" [ "$(show ActiveState):$(show Result)" = inactive:success ]
in_container systemctl start orvane-server.service
check "the service starts again" [ "$(show ActiveState)" = active ]
in_container dpkg -r orvane-server >"$scratch/remove.log" 2>&1
check "dpkg removes the package" [ $? -eq 0 ]
check "and prints no warning" bash -c "! grep -qi warn '$scratch/remove.log'"
check "removal stops the service and its socket" \
  [ "$(show ActiveState):$(show ActiveState orvane-server.socket)" = inactive:inactive ]
check "nothing listens on 11111 after removal" bash -c "! grep -q ':11111 ' <<<'$(in_container ss -ltnH)'"
check "removal keeps /var/lib/orvane" [ -s "$scratch/var.upper/lib/orvane/Data/globaldb.xml" ]
in_container dpkg -P orvane-server >"$scratch/purge.log" 2>&1
check "dpkg purges the package" [ $? -eq 0 ]
check "purge deletes /var/lib/orvane" [ "$(in_container sh -c 'test -e /var/lib/orvane && echo present')" = "" ]

if [ "$failures" -ne 0 ]; then
  in_container journalctl -u orvane-server --no-pager 2>/dev/null | tail -40
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
