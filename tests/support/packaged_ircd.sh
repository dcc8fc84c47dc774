#!/bin/sh
# Runs an IRC daemon unpacked from its Debian package (dpkg -x) as if the package were
# installed, without installing it: the package conflicts with the ngircd the other tests use,
# and its paths (/etc/..., /usr/lib/<daemon>/modules, /run/ircd, /var/log/ircd) are compiled in.
# Started as root inside a private mount namespace (unshare -m), so nothing here is seen
# outside this process and its children:
#
#   /etc                   WORK/etc over ROOT/etc over the system's (the test's configuration
#                          wins over the package's)
#   /usr/lib, /usr/sbin,   ROOT's over the system's, where the package has them
#   /usr/share
#   /run, /var/log         writable layers in WORK/layers, with ircd/ in each owned by nobody
#
# and the daemon then runs as nobody (both refuse to run as root).
#
# usage: unshare -m --propagation private packaged_ircd.sh ROOT WORK -- PROGRAM [ARG...]
set -eu
root=$1 work=$2
shift 2
[ "${1:-}" = -- ] && shift

layer() { # target lowerdirs: an overlay whose writes land in WORK/layers
    name=$(printf '%s' "$1" | tr / _)
    mkdir -p "$work/layers/$name/up" "$work/layers/$name/work"
    mount -t overlay overlay \
        -o "lowerdir=$2,upperdir=$work/layers/$name/up,workdir=$work/layers/$name/work" "$1"
}

layer /etc "$work/etc:$root/etc:/etc"
for d in /usr/lib /usr/sbin /usr/share; do
    if [ -d "$root$d" ]; then layer "$d" "$root$d:$d"; fi
done
layer /run /run
layer /var/log /var/log
for d in /run/ircd /var/log/ircd; do
    mkdir -p "$d"
    chown nobody:nogroup "$d"
done
exec setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"
