#!/usr/bin/env bash
# Times `hzn_firewall -start` with every row of the builder table on and realistic lists (deny list
# of 100,000 addresses, six feeds of 20,000, access list of 10,000, 20 listed countries), against
# the kernel work that no start can avoid: the `ipset restore` runs of the same member files, two
# iptables-save runs and one iptables-restore of the generated file. Inside the sandbox harness, on
# a release build:
#   tests/sandbox/run.sh bash bin/hzn_firewall_core/bench_table.sh BUILD_DIR [RUNS] [DENY_LIST_SIZE]
set -euo pipefail
build=${1:?usage: bench_table.sh BUILD_DIR [RUNS]}
runs=${2:-3}
deny=${3:-100000}
here=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${HZN_IN_SANDBOX:-}" != 1 ] || [ -e /.dockerenv ]; then
  echo "bench_table: runs only inside tests/sandbox/run.sh" >&2
  exit 2
fi

table=$here/tests/firewall_table
mkdir -p /var/hzn/etc/firewall /var/hzn/data/firewall
cp "$table/config.json" /var/hzn/etc/config.json
# The domain-rule script is not part of the run: the signatures go in without logging.
sed 's/^FW_IPS_LOG=.*/FW_IPS_LOG="no"/' "$table/config" >/var/hzn/etc/config
cp "$table/state.json" /var/hzn/data/.state.json
cp "$here/tests/firewall_probe/os_detection.json" /var/hzn/etc/os_detection.json
cp -R "$table/root/." /
ipset create foreign-set hash:ip
ipset create KX-ACTIVE-RESPONSE hash:ip
iptables-restore "$here/bin/hzn_firewall_core/testdata/live.fw"

# Address i of the block that starts at first octet a.
addrs() { awk -v a="$1" -v n="$2" 'BEGIN { for (i = 0; i < n; i++)
  printf "%d.%d.%d.%d\n", a + int(i / 65536), int(i / 256) % 256, i % 256, 1 + i % 200 }'; }
addrs 11 "$deny" | awk 'BEGIN { printf "[" } { printf "%s{\"ip\": \"%s\"}", (NR > 1 ? "," : ""), $1 }
  END { print "]" }' >/var/hzn/etc/denylist.json
addrs 40 10000 | awk 'BEGIN { printf "[" } { printf "%s{\"ip\": \"%s\"}", (NR > 1 ? "," : ""), $1 }
  END { print "]" }' >/var/hzn/etc/accesslist.json
first=20
for feed in dshield lasso elasso ciarmy emerging-threats tor; do
  addrs $first 20000 >/var/hzn/data/rules/geomap/drop.$feed
  first=$((first + 1))
done
# 40 countries of 1,000 networks each; the first 20 are listed.
awk 'BEGIN { for (c = 0; c < 40; c++) for (i = 0; i < 1000; i++)
  printf "%d.%d.%d.0/24 %c%c\n", 50 + int(c / 4), (c % 4) * 64 + int(i / 256), i % 256, 65 + int(c / 26), 65 + c % 26 }' \
  | gzip >/var/hzn/data/rules/geomap/country-map.gz
rm -f /var/hzn/data/rules/geomap/country-map
awk 'BEGIN { printf "["; for (c = 0; c < 20; c++) printf "%s\"%c%c\"", (c ? ", " : ""), 65 + int(c / 26), 65 + c % 26; print "]" }' \
  >/var/hzn/etc/geo-blacklist.json

now() { date +%s%N; }
total=0
kernel=0
for run in $(seq 1 "$runs"); do
  rm -f /var/hzn/data/firewall/fw_*
  t0=$(now)
  "$build/bin/hzn_firewall" -start >/tmp/start.out
  t1=$(now)
  tail -1 /tmp/start.out | grep -q "completed successfully" || { cat /tmp/start.out; exit 1; }
  [ "$run" != 1 ] || grep 'err_out' /tmp/start.out | cut -c1-160 || true
  generated=$(ls /var/hzn/data/firewall/fw_generated.*)
  # The same kernel work by the tools alone: each member file into a fresh set of its kind.
  sets=0
  for file in /var/hzn/data/firewall/*ipset*.fw; do
    tmp=$(awk '$1 == "add" { print $2; exit }' "$file")
    [ -n "$tmp" ] || continue
    # A set whose load failed in the start is not part of its kernel work.
    ipset list -n | grep -qx -- "${tmp%_tmp}" || { echo "bench_table: ${tmp%_tmp} not loaded by the start"; continue; }
    ipset destroy "$tmp" 2>/dev/null || true
    if ! head -1 "$file" | grep -q '^create'; then
      ipset save "${tmp%_tmp}" | awk -v t="$tmp" 'NR == 1 { $2 = t; print }' | ipset restore
    fi
    t2=$(now)
    ipset restore -file "$file"
    t3=$(now)
    ipset destroy "$tmp"
    sets=$((sets + t3 - t2))
  done
  t2=$(now)
  iptables-save >/dev/null
  iptables-save >/dev/null
  iptables-restore "$generated"
  t3=$(now)
  k=$((sets + t3 - t2))
  printf 'run %d: start %d ms, kernel work %d ms (ipset restore %d ms)\n' "$run" \
    $(((t1 - t0) / 1000000)) $((k / 1000000)) $((sets / 1000000))
  total=$((total + t1 - t0))
  kernel=$((kernel + k))
done
echo "bench_table: $(ipset list -t | awk '/^Name: KX-/ { n++ } /^Number of entries/ { e += $4 } END { print n " product sets, " e " members in all sets" }')"
awk -v t="$total" -v k="$kernel" -v n="$runs" \
  'BEGIN { printf "bench_table: mean start %.0f ms, kernel work %.0f ms, ratio %.2f\n", t / n / 1e6, k / n / 1e6, t / k }'
