#!/usr/bin/env bash
# Our own work on a live set of 100,000 rules (read, clean, render) as a share of what applying
# the same set with the real iptables-restore costs in a fresh network namespace. Goal: 0.2 or less.
# Build with -DCMAKE_BUILD_TYPE=Release (tests on) first; the script re-runs itself in the sandbox.
#   kx_iptables/bench_ratio.sh BUILD_DIR [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: bench_ratio.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-3}
bench=$build/kx_iptables/kx_iptables_bench
[ -x "$bench" ] || { echo "bench_ratio: $bench is not built" >&2; exit 1; }

if [ "${HZN_IN_SANDBOX:-}" != 1 ]; then
  exec "$here/tests/sandbox/run.sh" --bind "$build" bash "$here/kx_iptables/bench_ratio.sh" "$build" "$runs"
fi

live=/tmp/live.fw
"$bench" --write "$live"
echo "bench_ratio: $(grep -c '^-A' "$live") rules in $live"

now_ns() { date +%s%N; }
best_restore=
for ((i = 0; i < runs; i++)); do
  # Start each run from an empty rule set, as a first start of the firewall does.
  printf '*filter\nCOMMIT\n*nat\nCOMMIT\n' | iptables-restore
  t0=$(now_ns)
  iptables-restore "$live"
  t1=$(now_ns)
  ms=$(( (t1 - t0) / 1000000 ))
  echo "bench_ratio: iptables-restore run $((i + 1)): ${ms} ms"
  if [ -z "$best_restore" ] || [ "$ms" -lt "$best_restore" ]; then best_restore=$ms; fi
done
[ "$(iptables-save | grep -c '^-A')" -ge 100000 ] || { echo "bench_ratio: restore incomplete" >&2; exit 1; }

# Fastest of the repetitions on both sides.
ours=$("$bench" --benchmark_filter='^BM_ParseCleanRender$' --benchmark_repetitions="$runs" \
  --benchmark_format=csv 2>/dev/null |
  awk -F, '$1 ~ /^"BM_ParseCleanRender"$/ && $5 ~ /ms/ { if (m == "" || $3 < m) m = $3 } END { print m }')
[ -n "$ours" ] || { echo "bench_ratio: no benchmark result" >&2; exit 1; }

awk -v ours="$ours" -v restore="$best_restore" 'BEGIN {
  printf "bench_ratio: parse+clean+render %.1f ms, iptables-restore %d ms, ratio %.3f (goal <= 0.2)\n",
    ours, restore, ours / restore }'
