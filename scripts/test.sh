#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# builds the libFuzzer targets with clang, and runs every test: unit tests, end-to-end tests in the
# sandbox harness, and each fuzz target for 30 seconds. Any failure or sanitizer report fails it,
# and so does any compiler warning in either tree (HZN_WERROR).
# The last line says how long each phase took.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

phases=()
current=""
phase_start=$SECONDS
phase_done() {
  phases+=("$1 $((SECONDS - phase_start))s")
  phase_start=$SECONDS
}
report() {
  local status=$?
  [ -z "$current" ] || phase_done "$current (stopped)"
  echo "test.sh: ${phases[*]} (total $SECONDS s, $jobs jobs, exit $status)"
}
trap report EXIT

current=setup
bash scripts/setup.sh
phase_done setup

current=fuzz-build
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHZN_FUZZ=ON -DHZN_WERROR=ON >/dev/null
cmake --build build/fuzz -j "$jobs"
phase_done fuzz-build

current=test-build
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHZN_SANITIZE=ON \
  -DHZN_WERROR=ON -DHZN_FUZZ_DIR="$PWD/build/fuzz" -DHZN_FUZZ_SECONDS=30 >/dev/null
cmake --build build/asan -j "$jobs"
phase_done test-build

current=tests
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Twice as many tests as cores: most of them spend their time waiting on the sandbox, iptables
# and sockets rather than computing.
(cd build/asan && ctest --output-on-failure -j "$((jobs * 2))" --timeout 600)
phase_done tests
current=""
