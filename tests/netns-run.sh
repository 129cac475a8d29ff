#!/bin/sh
# Runs a test program that binds TCP port 11111 in a private network
# namespace of its own, where only the loopback interface exists, up. Another
# program holding 11111 on the machine (a server left running, another
# checkout's tests) then cannot make the test fail, and the test cannot
# disturb it. The program keeps this process (exec), so CTest's timeout stops
# it by its pid.
#
#   netns-run.sh PROGRAM [ARGUMENT...]
#
# Needs root (CAP_SYS_ADMIN) for `unshare -n`, and `ip` (iproute2). When no
# namespace can be had, the program runs in the machine's network, provided
# port 11111 is free there; otherwise the script fails and says why.
set -u
port=11111

if why=$(unshare -n true 2>&1); then
  exec unshare -n sh -c '
    ip link set lo up || {
      echo "netns-run: cannot bring the loopback interface up in the private network namespace" >&2
      exit 1
    }
    exec "$@"' netns-run "$@"
fi

why=${why:-unknown reason}
if ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then
  echo "netns-run: port $port is in use on this machine, and no private network namespace can be had to run $1 in (unshare -n: $why). Run the tests as root, or free the port." >&2
  exit 1
fi
echo "netns-run: no private network namespace (unshare -n: $why); running $1 in the machine's network, where port $port is free" >&2
exec "$@"
