#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# builds the libFuzzer targets with clang, and runs every test: unit tests, end-to-end tests in the
# sandbox harness, and each fuzz target for 30 seconds. Any failure or sanitizer report fails it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHZN_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "$jobs"

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHZN_SANITIZE=ON \
  -DHZN_FUZZ_DIR="$PWD/build/fuzz" -DHZN_FUZZ_SECONDS=30 >/dev/null
cmake --build build/asan -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cd build/asan
ctest --output-on-failure -j "$jobs" --timeout 600
