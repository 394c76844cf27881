#!/usr/bin/env bash
# Builds everything and runs every test: first a warnings-as-errors build, then the same suites
# against an AddressSanitizer + UndefinedBehaviorSanitizer build (the sanitizer runtime is
# preloaded into `erl`); any failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
build=${BUILD_DIR:-build}

echo "== build"
cmake -S . -B "$build/release" -G Ninja -DTC_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build/release" -j "$jobs"
echo "== tests"
ctest --test-dir "$build/release" --output-on-failure -j "$jobs"

echo "== sanitizer build"
cmake -S . -B "$build/asan" -G Ninja -DTC_WERROR=ON -DTC_SANITIZE=ON -DTC_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build/asan" -j "$jobs"
echo "== sanitizer tests"
export ASAN_OPTIONS="abort_on_error=1:halt_on_error=1:detect_leaks=1"
export LSAN_OPTIONS="suppressions=$PWD/test/sanitizer/lsan.supp"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
ctest --test-dir "$build/asan" --output-on-failure -j "$jobs"
echo "== all tests passed"
