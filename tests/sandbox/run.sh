#!/usr/bin/env bash
# Runs a command as root inside fresh network, mount and pid namespaces, chrooted into a private
# root: /usr read-only from the host, /etc an overlay over the host's (writes stay inside), and
# tmpfs trees for /var (with /var/hzn and /var/ossec), /tmp, /run and /root. The project tree and
# the test data are bound at their own paths. /.dockerenv does not exist inside, so the programs
# run exactly as on a host, with their real fixed paths, and never touch this machine's firewall
# or files.
# A build tree outside the project tree is made visible with --bind (the test rules pass the
# CMake binary directory); the directory of a COMMAND given by its absolute path is bound too.
#   tests/sandbox/run.sh [--bind DIR]... COMMAND [ARG...]
set -euo pipefail

if [ "${HZN_IN_SANDBOX:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "sandbox: must run as root" >&2
    exit 2
  fi
  # The scratch directory is made and removed out here: inside, it carries the sandbox's own
  # mounts, and only once the namespaces are gone is it an empty directory again. It goes on
  # every way out but SIGKILL: success, failure, and TERM, INT or HUP, which end the command
  # first. unshare does not pass those on, so they go to the sandbox's first process (its
  # child), which hands them to the command; after two seconds it is killed, and with it every
  # process of the sandbox.
  scratch=$(mktemp -d /tmp/hzn-sandbox.XXXXXX)
  child=
  cleanup() {
    if [ -n "$child" ]; then
      first=$(cat "/proc/$child/task/$child/children" 2>/dev/null || true)
      for sig in TERM TERM TERM TERM KILL; do
        [ -n "$first" ] && kill -"$sig" $first 2>/dev/null || break
        sleep 0.5
      done
      wait "$child" 2>/dev/null || true
    fi
    rm -rf --one-file-system "$scratch"
  }
  trap cleanup EXIT
  trap 'exit 143' TERM
  trap 'exit 130' INT
  trap 'exit 129' HUP
  unshare --net --mount --pid --fork --propagation private \
    env HZN_IN_SANDBOX=1 HZN_SANDBOX_CWD="$PWD" HZN_SANDBOX_SCRATCH="$scratch" "$0" "$@" &
  child=$!
  set +e
  wait "$child"
  rc=$?
  set -e
  child=
  exit "$rc"
fi

# Until the command runs, a stop ends the set-up.
trap 'exit 143' TERM INT
here=$(cd "$(dirname "$0")/../.." && pwd)
binds=("$here" "${HZN_TESTDATA:-/var/cache/hzn-testdata}")
while [ "${1:-}" = --bind ]; do
  binds+=("$(realpath -m "$2")")
  shift 2
done
[ $# -gt 0 ] || { echo "sandbox: no command" >&2; exit 2; }
case "$1" in
  /*) [ -f "$1" ] && binds+=("$(dirname "$(realpath "$1")")") ;;
esac

scratch=$HZN_SANDBOX_SCRATCH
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
bound=()
for b in "${binds[@]}"; do
  [ -e "$b" ] || continue
  inside=
  for d in "${bound[@]}"; do
    case "$b/" in "$d"/*) inside=1 ;; esac
  done
  [ -z "$inside" ] || continue
  mkdir -p "$root$b"
  mount --bind "$b" "$root$b"
  bound+=("$b")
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
