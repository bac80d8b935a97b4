#!/usr/bin/env bash
# The sandbox harness itself: its scratch directory is gone after the sandbox ends, whether the
# command succeeds, fails or the harness is stopped, and a directory given with --bind (such as a
# build tree outside the source tree) is visible inside.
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
echo "run_test: ok"
