#!/usr/bin/env bash
# Runs one libFuzzer target for a fixed time from a copy of its seed corpus; a crash, a leak or a
# sanitizer report fails the run and leaves the reproducer in the work directory.
#   tests/fuzz_run.sh BINARY SEED_DIR SECONDS
set -euo pipefail
bin=$1 seeds=$2 secs=$3
[ -x "$bin" ] || { echo "fuzz: $bin is not built" >&2; exit 1; }
work=$(mktemp -d /tmp/hzn-fuzz.XXXXXX)
mkdir -p "$work/corpus"
[ -d "$seeds" ] && cp -r "$seeds"/. "$work/corpus/"
cd "$work"
"$bin" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 corpus 2>fuzz.log || {
  tail -n 60 fuzz.log
  echo "fuzz: $bin failed; reproducer and log in $work" >&2
  exit 1
}
tail -n 12 fuzz.log
rm -rf "$work"
