#!/usr/bin/env bash
# The firewall's clean-up, shown on a live rule set that holds rules of other software and rules of
# an earlier run of the product. Runs inside the sandbox harness (scripts/demo.sh starts it there):
# the rules go into the sandbox's own network namespace, never this machine's firewall.
#   tests/demo/firewall_demo.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: firewall_demo.sh BUILD_DIR}
here=$(cd "$(dirname "$0")/../.." && pwd)
fixture=$here/tests/firewall_clean/testdata
if [ "${HZN_IN_SANDBOX:-}" != 1 ] || [ -e /.dockerenv ]; then
  echo "firewall_demo: runs only inside tests/sandbox/run.sh" >&2
  exit 2
fi

# Without counters and comment lines: iptables-restore is run without --counters.
plain() { grep -v '^#' | sed -E 's/^(:[^ ]+ [^ ]+) \[[0-9]+:[0-9]+\]$/\1/'; }

ipset create foreign-set hash:ip
ipset create KX-DENYLIST hash:net
ipset create KX-ACTIVE-RESPONSE hash:ip
iptables-restore --counters "$fixture/live.fw"

echo "=== iptables-save before"
iptables-save
echo
"$build/tests/demo/hzn_clean_demo" --in-demo-sandbox /tmp/hzn_generated.fw
echo
echo "=== generated iptables-restore input"
cat /tmp/hzn_generated.fw
echo "=== iptables-save after"
iptables-save | tee /tmp/after.fw
echo

if diff -u <(plain <"$fixture/kept.fw") <(plain </tmp/after.fw); then
  echo "firewall_demo: every foreign rule is back byte for byte; the product's chains and rules are gone"
else
  echo "firewall_demo: the rule set after the clean-up is not the expected one (diff above)" >&2
  exit 1
fi

# The whole program on that rule set: hzn_firewall -start builds the product's chains around the
# rules of other software, -stop takes them out again. A sample settings tree stands in for the
# product's installation.
settings=$here/bin/hzn_firewall_core/testdata
table=$here/tests/firewall_table
mkdir -p /var/hzn/etc/firewall /var/hzn/data/firewall
cp "$settings/config.json" /var/hzn/etc/config.json
cp "$settings/config" /var/hzn/etc/config
cp "$here/tests/firewall_probe/os_detection.json" /var/hzn/etc/os_detection.json
# The lists that the product's daemon keeps beside the settings and that every start reads;
# without them the start names each missing one.
for list in accesslist.json denylist.json hzn-update-servers.json waf-config.json hzn-acl; do
  cp "$table/root/var/hzn/etc/$list" /var/hzn/etc/
done
iptables-save | plain >/tmp/foreign.fw

echo
echo "=== hzn_firewall -start"
echo "(Every run of hzn_firewall begins with two host-probe lines, 'ip addr | grep ether' and"
echo "'number conversion failed': the sandbox has no Ethernet adapter and no run level. They are no failure.)"
"$build/bin/hzn_firewall" -start
echo "=== iptables-save after -start"
iptables-save | plain | tee /tmp/started.fw
echo "=== files of the start"
ls -l /var/hzn/data/firewall
echo
if ! diff -u /tmp/foreign.fw <(grep -v 'KX-' /tmp/started.fw); then
  echo "firewall_demo: -start changed rules of other software (diff above)" >&2
  exit 1
fi
if [ "$(iptables -S INPUT | sed -n 2p)" != "-A INPUT -j KX-INPUT-GROUP-ONE" ]; then
  echo "firewall_demo: the product's group chains are not entered first" >&2
  exit 1
fi

echo "=== hzn_firewall -stop"
"$build/bin/hzn_firewall" -stop
echo "=== iptables-save after -stop"
iptables-save | plain | tee /tmp/stopped.fw
echo
if diff -u /tmp/foreign.fw /tmp/stopped.fw; then
  echo "firewall_demo: -start added the product's chains around the foreign rules, -stop left the foreign rules alone"
else
  echo "firewall_demo: the rule set after -stop is not the foreign one (diff above)" >&2
  exit 1
fi

# The product's main job: sample settings switch on the deny list, a feed, the country list,
# services, the access list, port scans and rate limits, with small sample lists.
iptables-restore "$settings/live.fw"
cp "$table/config.json" /var/hzn/etc/config.json
cp "$here/tests/demo/config" /var/hzn/etc/config
cp -R "$table/root/." /
gzip -f /var/hzn/data/rules/geomap/country-map
iptables-save | plain >/tmp/foreign.fw

echo
echo "=== hzn_firewall -start with the sample settings"
"$build/bin/hzn_firewall" -start
echo
echo "=== the product's kernel sets: ipset list -t"
ipset list -t
echo "=== a few members of each"
for set in $(ipset list -n | grep '^KX-'); do
  echo "$set: $(ipset list "$set" | sed -n '/^Members:/,$p' | tail -n +2 | head -3 | tr '\n' ' ')"
done
echo
echo "=== INPUT and OUTPUT: the product's group chains around the rules of other software"
iptables -S INPUT
iptables -S OUTPUT
for chain in KX-INPUT-GROUP-ONE KX-INPUT-GROUP-TWO KX-INPUT-GROUP-FOUR KX-OUTPUT-GROUP; do
  iptables -S "$chain"
done
echo "=== the rate limits and the scan tests"
iptables -S KX-RATE-LIMIT
iptables -S KX-PORTSCAN | head -4
# The invalid-packet rule of FORWARD names no chain of the product, so a stop keeps it; the
# checks below leave it out, and the demo says so.
forward_invalid='-A FORWARD ! -i lo -m conntrack --ctstate INVALID -j DROP'
if ! diff -u /tmp/foreign.fw <(iptables-save | plain | grep -v 'KX-' | grep -vx -- "$forward_invalid"); then
  echo "firewall_demo: -start changed rules of other software (diff above)" >&2
  exit 1
fi

echo
echo "=== hzn_firewall -stop"
"$build/bin/hzn_firewall" -stop
echo "=== iptables-save after -stop"
iptables-save | plain | tee /tmp/stopped.fw
echo
echo "=== what -stop leaves of the product: rules that were not there before -start, and its kernel sets"
diff /tmp/foreign.fw /tmp/stopped.fw | sed -n 's/^> //p' || true
ipset list -n | grep '^KX-'
echo "(The invalid-packet row writes its rule straight into FORWARD, where it names no chain of the"
echo "product: the clean-up cannot tell it from the same rule of other software, so it keeps it."
echo "The clean-up takes out rules, never kernel sets, and no rule refers to these any more: the next"
echo "-start loads the deny-list, feed and country sets anew; KX-ACTIVE-RESPONSE is made and filled outside"
echo "the firewall.)"
if diff -u /tmp/foreign.fw <(grep -vx -- "$forward_invalid" /tmp/stopped.fw); then
  echo "firewall_demo: the product's sets and chains did their job; -stop left the rules of other software"
  echo "and, of the product, only the FORWARD rule and the kernel sets listed above"
else
  echo "firewall_demo: the rule set after -stop is not the foreign one (diff above)" >&2
  exit 1
fi
