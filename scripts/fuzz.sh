#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan, own build dir) and runs them.
#
# Usage: scripts/fuzz.sh [seconds 60] [target...]     default: every target
#   JOBS=n     parallel fuzzing processes per target (default 1)
#   RUNS=n     stop each target after n executions instead of a time limit (per process)
# Each target runs on its corpus (seeds made from the test media, the committed inputs under
# test/fuzz/corpus/<target>/, and what earlier runs found in the build dir). A crash leaves its
# input as crash-* in $BUILD_DIR/fuzz/artifacts/<target>/ and fails the run; add that input to
# test/fuzz/corpus/<target>/ with the fix.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
build=${BUILD_DIR:-build}/fuzz
jobs=${JOBS:-1}

scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DTC_FUZZ=ON -DTC_CUDA=OFF -DTC_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzz_all -j "${BUILD_JOBS:-$(nproc)}" >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in "$build"/bin/fuzz_*; do
    name=$(basename "$f")
    [[ $name == fuzz_seeds ]] || targets+=("${name#fuzz_}")
  done
fi

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
fuzz_dir=$build/test/fuzz
status=0
for t in "${targets[@]}"; do
  bin=$build/bin/fuzz_$t
  [[ -x $bin ]] || { echo "no fuzz target $t" >&2; exit 2; }
  found=$fuzz_dir/found/$t
  artifacts=$build/artifacts/$t
  mkdir -p "$found" "$artifacts"
  dirs=("$found" "$fuzz_dir/seeds/$t")
  [[ -d test/fuzz/corpus/$t ]] && dirs+=("test/fuzz/corpus/$t")
  limit=(-max_total_time="$seconds")
  [[ -n ${RUNS:-} ]] && limit=(-runs="$RUNS")
  log=$build/$t.log
  if [[ -n ${RUNS:-} ]]; then what="$RUNS runs"; else what="$seconds s"; fi
  echo "== fuzz $t ($what x $jobs)"
  args=("${limit[@]}" -rss_limit_mb=2048 -timeout=30 -print_final_stats=1
        -artifact_prefix="$artifacts/" "${dirs[@]}")
  rc=0
  if ((jobs > 1)); then
    rm -f "$build"/fuzz-"$t"-*.log
    pids=()
    for ((j = 0; j < jobs; j++)); do
      "$bin" "${args[@]}" >"$build/fuzz-$t-$j.log" 2>&1 &
      pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || rc=1; done
    cat "$build"/fuzz-"$t"-*.log >"$log"
  else
    "$bin" "${args[@]}" >"$log" 2>&1 || rc=1
  fi
  execs=$(awk '/stat::number_of_executed_units/ {s += $2} END {print s + 0}' "$log")
  crashes=$(ls "$artifacts" | grep -c '^\(crash\|leak\|timeout\|oom\)-' || true)
  echo "   executions $execs, crash/leak/timeout/oom inputs $crashes (log $log)"
  if ((rc != 0)); then
    grep -m3 -E 'ERROR|SUMMARY|Test unit written' "$log" >&2 || true
    status=1
  fi
done
exit $status
