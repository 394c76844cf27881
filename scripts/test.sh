#!/usr/bin/env bash
# Builds everything and runs every test: first a warnings-as-errors build, then the same suites
# against an AddressSanitizer + UndefinedBehaviorSanitizer build (the sanitizer runtime is
# preloaded into `erl`); any failure or sanitizer report fails the run. The GPU libraries are
# built and tested with every CUDA toolkit on the machine (Debian's is installed where there is
# none). Last, each fuzz target runs for TC_FUZZ_SECONDS (default 30) on its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --cuda

jobs=${JOBS:-$(nproc)}
build=${BUILD_DIR:-build}

echo "== build"
cmake -S . -B "$build/release" -G Ninja -DTC_WERROR=ON -DTC_CUDA=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build/release" -j "$jobs"
echo "== tests"
ctest --test-dir "$build/release" --output-on-failure -j "$jobs"

echo "== sanitizer build"
cmake -S . -B "$build/asan" -G Ninja -DTC_WERROR=ON -DTC_SANITIZE=ON -DTC_BENCH=OFF \
  -DTC_CUDA=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build/asan" -j "$jobs"
echo "== sanitizer tests"
export ASAN_OPTIONS="abort_on_error=1:halt_on_error=1:detect_leaks=1"
export LSAN_OPTIONS="suppressions=$PWD/test/sanitizer/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
ctest --test-dir "$build/asan" --output-on-failure -j "$jobs"

# The other toolkit of a machine that has two (Debian's next to /usr/local/cuda's).
main_nvcc=$(realpath "$(sed -n 's/^TC_NVCC:[A-Z]*=//p' "$build/release/CMakeCache.txt")")
for root in /usr/local/cuda /usr; do
  [[ -x $root/bin/nvcc && $(realpath "$root/bin/nvcc") != "$main_nvcc" ]] || continue
  version=$("$root/bin/nvcc" --version | sed -n 's/.*release \([0-9.]*\),.*/\1/p')
  echo "== GPU libraries with CUDA $version ($root)"
  cmake -S . -B "$build/cuda-$version" -G Ninja -DTC_WERROR=ON -DTC_CUDA=ON -DTC_BENCH=OFF \
    -DCUDAToolkit_ROOT="$root" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build/cuda-$version" -j "$jobs"
  ctest --test-dir "$build/cuda-$version" --output-on-failure -j "$jobs"
done

echo "== fuzz targets (${TC_FUZZ_SECONDS:-30} s each)"
CC=clang CXX=clang++ cmake -S . -B "$build/fuzz" -G Ninja -DTC_FUZZ=ON -DTC_CUDA=OFF -DTC_BENCH=OFF \
  -DTC_FUZZ_SECONDS="${TC_FUZZ_SECONDS:-30}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build/fuzz" --target fuzz_all -j "$jobs"
ctest --test-dir "$build/fuzz" --output-on-failure -j "$jobs" -L fuzz
echo "== all tests passed"
