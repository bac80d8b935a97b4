#!/usr/bin/env bash
# Runs a command as root inside fresh network, mount and pid namespaces, chrooted into a private
# root: /usr read-only from the host, /etc an overlay over the host's (writes stay inside), and
# tmpfs trees for /var (with /var/hzn and /var/ossec), /tmp, /run and /root. The project tree and
# the test data are bound at their own paths. /.dockerenv does not exist inside, so the programs
# run exactly as on a host, with their real fixed paths, and never touch this machine's firewall
# or files.
#   tests/sandbox/run.sh [--bind DIR]... COMMAND [ARG...]
set -euo pipefail

if [ "${HZN_IN_SANDBOX:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "sandbox: must run as root" >&2
    exit 2
  fi
  exec unshare --net --mount --pid --fork --propagation private \
    env HZN_IN_SANDBOX=1 HZN_SANDBOX_CWD="$PWD" "$0" "$@"
fi

here=$(cd "$(dirname "$0")/../.." && pwd)
binds=("$here" "${HZN_TESTDATA:-/var/cache/hzn-testdata}")
while [ "${1:-}" = --bind ]; do
  binds+=("$2")
  shift 2
done
[ $# -gt 0 ] || { echo "sandbox: no command" >&2; exit 2; }

scratch=$(mktemp -d /tmp/hzn-sandbox.XXXXXX)
mount -t tmpfs -o mode=0755 hzn-scratch "$scratch"
root=$scratch/root
mkdir -p "$root" "$scratch/etc-upper" "$scratch/etc-work"

mkdir -p "$root"/{usr,etc,proc,sys,dev,tmp,run,root,var}
mount --bind /usr "$root/usr"
mount -o remount,bind,ro "$root/usr"
for d in bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$d" ]; then
    ln -s "$(readlink "/$d")" "$root/$d"
  elif [ -d "/$d" ]; then
    mkdir -p "$root/$d"
    mount --bind "/$d" "$root/$d"
    mount -o remount,bind,ro "$root/$d"
  fi
done
mount -t overlay hzn-etc -o "lowerdir=/etc,upperdir=$scratch/etc-upper,workdir=$scratch/etc-work" "$root/etc"
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
for d in tmp run root var; do mount -t tmpfs -o mode=0755 "hzn-$d" "$root/$d"; done
chmod 1777 "$root/tmp"
mkdir -p "$root"/var/{hzn,ossec,log,tmp,lib/dpkg,cache}
mount -t tmpfs -o mode=0755 hzn-var-hzn "$root/var/hzn"
mount -t tmpfs -o mode=0755 hzn-var-ossec "$root/var/ossec"
if [ -d /var/lib/dpkg ]; then
  mount --bind /var/lib/dpkg "$root/var/lib/dpkg"
  mount -o remount,bind,ro "$root/var/lib/dpkg"
fi
for b in "${binds[@]}"; do
  [ -e "$b" ] || continue
  mkdir -p "$root$b"
  mount --bind "$b" "$root$b"
done

ip link set lo up

# Stay as pid 1 so that orphans are reaped; the command runs as our child.
cd /
HOME=/root chroot "$root" /usr/bin/env -C "${HZN_SANDBOX_CWD:-/}" HOME=/root "$@" &
child=$!
trap 'kill -TERM $child 2>/dev/null' TERM INT
set +e
wait $child
rc=$?
wait $child 2>/dev/null
exit $rc
