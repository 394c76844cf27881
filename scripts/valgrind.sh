#!/usr/bin/env bash
# Valgrind's memcheck over every GoogleTest suite and over one transcode through module avcodec
# inside `erl` (the demo's transcode, on a short H.264 file made with ffmpeg). Reports definite
# leaks and invalid accesses (reads, writes, frees); passes when there are none. Not part of CI:
# it takes several minutes.
#
# Usage: scripts/valgrind.sh        logs go to $BUILD_DIR/valgrind/ (default build/)
#   JOBS=n   suites run side by side (default: half the processors)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=${BUILD_DIR:-build}/release
logs=$(realpath -m "${BUILD_DIR:-build}/valgrind")
jobs=${JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
cmake -S . -B "$build" -G Ninja -DTC_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" | grep -v "^\[" || true
erlc -o "$build/ebin" scripts/media_files.erl scripts/demo.erl
rm -rf "$logs"
mkdir -p "$logs"

# Uninitialised-value checks stay off: the VM's JIT and garbage collector report many of those
# on their own, and they are not what is asked here. Full source paths tell our frames apart.
memcheck=(valgrind --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite
          --undef-value-errors=no --num-callers=40 --error-limit=no --fullpath-after= --error-exitcode=0)

# Records of one log: invalid accesses and definite leaks; with a pattern, only those whose
# stack passes through it (the VM's own are left out).
# With a third argument "own", only those whose innermost frame is outside the VM: the VM's term
# code (enif_make_*, enif_make_copy) reading and writing its own process heaps is reported
# throughout, with or without our frames below it.
count() {  # count <log> <kind regex> [stack pattern] [own]
  awk -v kind="$2" -v pat="${3:-}" -v own="${4:-}" '
    function flush() {
      if (rec != "" && rec ~ kind && (pat == "" || rec ~ pat) && (own == "" || top !~ /beam\.smp|memfd:vmem/)) n++
      rec = ""; top = ""
    }
    /^==[0-9]+== $/ { flush(); next }
    top == "" && / at 0x/ { top = $0 }
    { rec = rec "\n" $0 }
    END { flush(); print n + 0 }' "$1"
}
invalid='Invalid (read|write|free)|Mismatched free|free\(\) / delete|Source and destination overlap'
leak='definitely lost in'

echo "== GoogleTest suites under memcheck ($jobs at a time)"
suites=()
for t in $(ctest --test-dir "$build" -N -L unit | sed -n 's/^ *Test *#[0-9]*: //p'); do
  [[ -x $build/bin/$t ]] && suites+=("$t")  # GoogleTest binaries; other unit entries are checks
done
printf '%s\n' "${suites[@]}" | xargs -P "$jobs" -I{} \
  "${memcheck[@]}" --log-file="$logs/{}.log" "$build/bin/{}" --gtest_brief=1 >/dev/null 2>&1 || true
status=0
for s in "${suites[@]}"; do
  i=$(count "$logs/$s.log" "$invalid")
  l=$(count "$logs/$s.log" "$leak")
  summary=$(grep -m1 -o 'ERROR SUMMARY: [0-9]* errors' "$logs/$s.log" || echo "no summary")
  printf '  %-34s invalid accesses %s, definite leaks %s (%s)\n' "$s" "$i" "$l" "$summary"
  ((i + l == 0)) && [[ $summary != "no summary" ]] || status=1
done

echo "== one transcode in erl under memcheck"
src=$logs/source.h264
ffmpeg -v error -f lavfi -i testsrc2=size=320x180:rate=25 -frames:v 60 \
  -c:v libx264 -preset veryfast -bf 2 -g 25 -y "$src"
export TC_LIB_DIR=$PWD/$build/lib TC_BIN_DIR=$PWD/$build/bin
export TC_ARCH=$(basename "$(ls "$TC_LIB_DIR"/sw_transcoder_*.so)" .so | sed 's/^sw_transcoder_//')
# The VM's JIT writes its code through a second mapping: every translation is checked anew. Its
# own accesses inside its allocators' carriers are reported too; only records whose stack passes
# through our code count.
"${memcheck[@]}" --smc-check=all --trace-children=yes \
  --trace-children-skip='*/erl_child_setup,*/inet_gethost,*/epmd,/bin/sh,*/sh,*/dirname,*/basename' \
  --log-file="$logs/erl.%p.log" \
  erl -noshell -pa "$build/ebin" -run demo main "$logs/out" "$src" -s init stop >"$logs/erl.out" 2>&1 || status=1
grep -q "written:" "$logs/erl.out" || { echo "  the transcode did not finish (see $logs/erl.out)"; status=1; }
cat "$logs"/erl.*.log >"$logs/erl.log"
ours="sw_transcoder_$TC_ARCH\\.so|$PWD/(nif|transcoder|card_io|platform)/"
i=$(count "$logs/erl.log" "$invalid" "$ours" own)
l=$(count "$logs/erl.log" "$leak" "$ours")
printf '  %-34s invalid accesses %s, definite leaks %s in our code\n' "transcode in erl" "$i" "$l"
printf '  %-34s %s invalid accesses by the VM (%s of them in term calls from our code), %s definite leaks\n' \
  "(the VM's own, not counted)" "$(count "$logs/erl.log" "$invalid")" "$(count "$logs/erl.log" "$invalid" "$ours")" \
  "$(count "$logs/erl.log" "$leak")"
((i + l == 0)) || status=1

if ((status == 0)); then echo "== valgrind: 0 invalid accesses, 0 definite leaks"; else echo "== valgrind: findings, logs in $logs"; fi
exit $status
