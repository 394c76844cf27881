#!/usr/bin/env bash
# The main job: builds the libraries and runs a real transcode through module avcodec inside
# `erl` (scripts/demo.erl): a source made by the library's own encoders (or the H.264 Annex B
# file named here) decoded, scaled to 1280x720, encoded to H.264 and AAC and written as
# playable files with a JPEG thumbnail; then ffprobe reads every file back.
#
# Usage: scripts/demo.sh [input.h264]      files go to $OUT_DIR (default: out/)
set -euo pipefail
cd "$(dirname "$0")/.."

input=${1:+$(realpath "$1")}
out=$(realpath -m "${OUT_DIR:-out}")

scripts/install-deps.sh
build=${BUILD_DIR:-build}/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTC_TESTS=ON >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" >/dev/null
erlc -o "$build/ebin" scripts/media_files.erl scripts/demo.erl

export TC_LIB_DIR=$PWD/$build/lib TC_BIN_DIR=$PWD/$build/bin
export TC_ARCH=$(basename "$(ls "$TC_LIB_DIR"/sw_transcoder_*.so)" .so | sed 's/^sw_transcoder_//')
rm -f "$out/demo.h264" "$out/demo.aac" "$out/thumbnail.jpg"
echo "module avcodec from $TC_LIB_DIR/sw_transcoder_$TC_ARCH.so"
erl -noshell -pa "$build/ebin" -run demo main "$out" "$input" -s init stop

echo
echo "ffprobe:"
for f in "$out/demo.h264" "$out/demo.aac" "$out/thumbnail.jpg"; do
  [[ -f $f ]] || continue
  errors=$(ffprobe -v error -count_frames -of compact=p=0 \
    -show_entries stream=codec_name,width,height,sample_rate,channels,nb_read_frames "$f" 2>&1 >/dev/null)
  if [[ -n $errors ]]; then
    echo "  $f: $errors" >&2
    exit 1
  fi
  echo "  $(basename "$f"): $(ffprobe -v error -count_frames -of compact=p=0 \
    -show_entries stream=codec_name,width,height,sample_rate,channels,nb_read_frames "$f")"
done
