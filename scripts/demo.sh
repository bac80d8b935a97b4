#!/usr/bin/env bash
# Installs what is missing, builds the toolset, and runs the firewall's main job in the sandbox
# harness (a private network namespace, never this machine's firewall): a live rule set with
# rules of other software and of an earlier run of the product is read, cleaned, rendered and
# applied; iptables-save is printed before and after.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DHZN_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
exec tests/sandbox/run.sh bash tests/demo/firewall_demo.sh "$PWD/build/release"
