#!/usr/bin/env bash
# hzn_clean_demo rewrites the firewall it finds. Started in any other way than the demo starts
# it, it must refuse, say why, and leave the rules as they were. Runs inside the sandbox harness,
# so a tool that does not refuse only rewrites the sandbox's own rules.
#   tests/demo/clean_demo_refuses.sh HZN_CLEAN_DEMO
set -euo pipefail
tool=${1:?usage: clean_demo_refuses.sh HZN_CLEAN_DEMO}
here=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${HZN_IN_SANDBOX:-}" != 1 ] || [ -e /.dockerenv ]; then
  echo "clean_demo_refuses: runs only inside tests/sandbox/run.sh" >&2
  exit 2
fi

ipset create foreign-set hash:ip
ipset create KX-DENYLIST hash:net
ipset create KX-ACTIVE-RESPONSE hash:ip
iptables-restore --counters "$here/tests/firewall_clean/testdata/live.fw"
iptables-save | grep -v '^#' >/tmp/before.fw

failed=0
try() {
  local what=$1
  shift
  local rc=0
  "$@" >/tmp/out.txt 2>&1 || rc=$?
  if [ "$rc" = 0 ] || ! grep -q "hzn_clean_demo: refused: .*only inside the demo's sandbox" /tmp/out.txt; then
    echo "clean_demo_refuses: $what: exit $rc without the refusal:" >&2
    cat /tmp/out.txt >&2
    failed=1
  fi
  if ! diff -u /tmp/before.fw <(iptables-save | grep -v '^#'); then
    echo "clean_demo_refuses: $what: the rules changed (diff above)" >&2
    failed=1
    iptables-restore /tmp/before.fw
  fi
}
try "no argument" "$tool"
try "--help" "$tool" --help
try "a file name" "$tool" /tmp/generated.fw
try "the flag after the file" "$tool" /tmp/generated.fw --in-demo-sandbox
try "the flag outside the sandbox harness" env -u HZN_IN_SANDBOX "$tool" --in-demo-sandbox
try "the flag with a wrong harness value" env HZN_IN_SANDBOX=yes "$tool" --in-demo-sandbox
exit "$failed"
