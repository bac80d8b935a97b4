#!/usr/bin/env bash
# The sandbox harness itself: its scratch directory is gone after the sandbox ends, whether the
# command succeeds, fails or the harness is stopped, a directory given with --bind (such as a
# build tree outside the source tree) is visible inside, and /dev/shm is the sandbox's own.
#   tests/sandbox/run_test.sh [HARNESS]   (the built harness program; run.sh when none is given)
set -euo pipefail
run=${1:-$(cd "$(dirname "$0")" && pwd)/run.sh}
fail() { echo "run_test: $*" >&2; exit 1; }

outside=$(mktemp -d /tmp/hzn-run-test.XXXXXX)
trap 'rm -rf "$outside"' EXIT
echo visible >"$outside/file"

# Success: the bound directory is there; the command names its scratch directory.
mapfile -t got < <("$run" --bind "$outside" sh -c "cat $outside/file; echo \$HZN_SANDBOX_SCRATCH")
[ "${got[0]:-}" = visible ] || fail "bound directory not visible: ${got[*]:-}"
[ -n "${got[1]:-}" ] || fail "no scratch directory named"
[ ! -e "${got[1]}" ] || fail "scratch ${got[1]} left after success"

# Failure: the command's status comes back, the scratch goes.
set +e
scratch=$("$run" sh -c 'echo $HZN_SANDBOX_SCRATCH; exit 3')
rc=$?
set -e
[ "$rc" = 3 ] || fail "status $rc after a failing command"
[ -n "$scratch" ] && [ ! -e "$scratch" ] || fail "scratch '$scratch' left after failure"

# Stopped: TERM ends the command within seconds, and the scratch goes.
"$run" sh -c 'echo $HZN_SANDBOX_SCRATCH; exec sleep 60' >"$outside/term" &
pid=$!
for _ in $(seq 100); do
  [ -s "$outside/term" ] && break
  sleep 0.1
done
scratch=$(head -n1 "$outside/term")
[ -n "$scratch" ] && [ -d "$scratch" ] || fail "sandbox did not start"
start=$SECONDS
kill -TERM "$pid"
set +e
wait "$pid"
rc=$?
set -e
[ "$rc" = 143 ] || fail "status $rc after TERM"
((SECONDS - start < 10)) || fail "TERM took $((SECONDS - start)) s"
[ ! -e "$scratch" ] || fail "scratch $scratch left after TERM"
# Shared memory: what a command leaves in /dev/shm, such as the segment and semaphore that
# libfaketime makes for a process that is then killed, stays inside the sandbox and goes with it.
name=hzn-run-test.$$.$RANDOM
faketime=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
inside=$("$run" sh -c "echo x >/dev/shm/$name
  if [ -e $faketime ]; then LD_PRELOAD=$faketime FAKETIME=+0 sh -c 'kill -9 \$\$'; fi
  ls -A /dev/shm")
case "$inside" in *"$name"*) ;; *) fail "nothing written to /dev/shm inside: $inside" ;; esac
if [ -e "$faketime" ]; then
  case "$inside" in *faketime_shm_*) ;; *) fail "libfaketime left nothing to keep in: $inside" ;; esac
fi
[ ! -e "/dev/shm/$name" ] || { rm -f "/dev/shm/$name"; fail "/dev/shm/$name left on the machine"; }
echo "run_test: ok"
