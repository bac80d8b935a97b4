#!/usr/bin/env bash
# Times `hzn_firewall -start` as a whole process on a live set of 20,000 rules of other software,
# with a young saved state, against the kernel work that no start can avoid: two iptables-save
# runs (the read of the live set and its snapshot) and one iptables-restore of the generated file.
# Runs inside the sandbox harness, on a release build:
#   tests/sandbox/run.sh bash bin/hzn_firewall_core/bench_start.sh BUILD_DIR [RUNS] [FW_ENABLE_IPSET]
set -euo pipefail
build=${1:?usage: bench_start.sh BUILD_DIR [RUNS] [FW_ENABLE_IPSET]}
runs=${2:-5}
ipset=${3:-no}
here=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${HZN_IN_SANDBOX:-}" != 1 ] || [ -e /.dockerenv ]; then
  echo "bench_start: runs only inside tests/sandbox/run.sh" >&2
  exit 2
fi

settings=$here/bin/hzn_firewall_core/testdata
mkdir -p /var/hzn/etc/firewall /var/hzn/data/firewall
cp "$settings/config.json" /var/hzn/etc/config.json
sed "s/^FW_ENABLE_IPSET=.*/FW_ENABLE_IPSET=\"$ipset\"/" "$settings/config" >/var/hzn/etc/config
cp "$here/tests/firewall_probe/os_detection.json" /var/hzn/etc/os_detection.json
# The state hznd would have saved on this host: its distribution and package tool.
python3 - "$here/tests/firewall_probe/state/young.json" >/var/hzn/data/.state.json <<'PY'
import json, sys
state = json.load(open(sys.argv[1]))
system = state["component"]["System"]
system["OS"].update(Distro="debian", Name="Debian", Version="12", VersionMajor="12")
system["Pkg"] = {"PkgType": "dpkg", "Manager": "apt-get", "PathBin": "/usr/bin/apt-get",
                 "IsDPKG": True}
json.dump(state, sys.stdout)
PY
chmod 0644 /var/hzn/data/.state.json

# 20,000 rules: half in INPUT, half in a user chain, each with its own address.
{
  echo "*filter"
  echo ":INPUT ACCEPT [0:0]"
  echo ":FORWARD ACCEPT [0:0]"
  echo ":OUTPUT ACCEPT [0:0]"
  echo ":f2b-many - [0:0]"
  echo "-A INPUT -p tcp -m multiport --dports 22 -j f2b-many"
  for i in $(seq 0 9999); do
    echo "-A INPUT -s 10.$((i / 250)).$((i % 250)).1/32 -p tcp -m tcp --dport 8080 -j ACCEPT"
    echo "-A f2b-many -s 10.200.$((i / 250)).$((i % 250))/32 -j REJECT --reject-with icmp-port-unreachable"
  done
  echo "COMMIT"
} >/tmp/foreign.fw
iptables-restore /tmp/foreign.fw
echo "bench_start: $(iptables-save | grep -c '^-A') rules in the live set, FW_ENABLE_IPSET=$ipset"

now() { date +%s%N; }
total=0
kernel=0
for run in $(seq 1 "$runs"); do
  rm -f /var/hzn/data/firewall/fw_*
  t0=$(now)
  "$build/bin/hzn_firewall" -start >/tmp/start.out
  t1=$(now)
  tail -1 /tmp/start.out | grep -q "completed successfully" || { cat /tmp/start.out; exit 1; }
  generated=$(ls /var/hzn/data/firewall/fw_generated.*)
  # The same kernel work, on the same rule set, by the tools alone.
  t2=$(now)
  iptables-save >/dev/null
  iptables-save >/dev/null
  iptables-restore "$generated"
  t3=$(now)
  printf 'run %d: start %d ms, kernel work %d ms\n' "$run" $(((t1 - t0) / 1000000)) $(((t3 - t2) / 1000000))
  total=$((total + t1 - t0))
  kernel=$((kernel + t3 - t2))
done
awk -v t="$total" -v k="$kernel" -v n="$runs" \
  'BEGIN { printf "bench_start: mean start %.0f ms, kernel work %.0f ms, ratio %.2f\n", t / n / 1e6, k / n / 1e6, t / k }'
