#!/usr/bin/env bash
# Transcode benchmark (not a test): the same 1080p H.264 input to 720p H.264 with libx264,
# through module avcodec inside `erl` and through Debian's ffmpeg command, with the same
# preset, encoder settings and thread count. Prints both rates, their ratio, the time the
# decode0_nif/encode0_nif calls take to return, CPU time and peak memory.
#
# The two sides run in turns, `rounds` times each; the best round of each side is compared,
# which keeps other load on the machine from deciding the ratio.
#
# Usage: bench/run.sh [seconds of input, 60] [libx264 preset, veryfast] [threads, nproc] [rounds, 3]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
preset=${2:-veryfast}
threads=${3:-$(nproc)}
rounds=${4:-3}

scripts/install-deps.sh
build=${BUILD_DIR:-build}/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
work=$build/bench
mkdir -p "$work"
erlc -o "$work" scripts/media_files.erl bench/transcode_bench.erl
export TC_LIB_DIR=$PWD/$build/lib
export TC_ARCH=$(basename "$(ls "$TC_LIB_DIR"/sw_transcoder_*.so)" .so | sed 's/^sw_transcoder_//')

input=$work/input_1080p_${seconds}s.h264
if [[ ! -f $input ]]; then
  echo "making the input: ${seconds} s of 1920x1080 at 25 fps, H.264 with B-frames"
  ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=25" -t "$seconds" \
    -c:v libx264 -preset medium -bf 2 -g 50 -pix_fmt yuv420p -f h264 "$input.part"
  mv "$input.part" "$input"
fi
pictures=$((seconds * 25))
echo "$pictures pictures 1920x1080 -> 1280x720, libx264 preset $preset, $threads threads, $rounds rounds"

# The settings the library's option map gives libx264 (closed GOP, no scene cut, fixed B-frame
# placement, forced IDR), so both sides do the same work.
run_ffmpeg() {
  ffmpeg -hide_banner -nostats -benchmark -threads "$threads" -i "$input" -vf scale=1280:720 \
    -c:v libx264 -preset "$preset" -threads "$threads" -b:v 3M -bf 2 -g 50 \
    -flags +cgop -sc_threshold 0 -b_strategy 0 -forced-idr 1 \
    -f h264 -y "$work/ffmpeg_720p.h264" 2>&1 |
    awk -v p="$pictures" '
      function val(k) { return match($0, k "=[0-9.]+") ? substr($0, RSTART + length(k) + 1, RLENGTH - length(k) - 1) + 0 : 0 }
      /rtime=/ { s = val("rtime"); c = val("utime") + val("stime") }
      /maxrss=/ { m = val("maxrss") }
      END { printf "pictures=%d seconds=%.3f fps=%.1f cpu_s=%.2f peak_rss_kb=%d\n", p, s, p / s, c, m }'
}

run_avcodec() {
  erl -noshell -pa "$build/ebin" -pa "$work" \
    -run transcode_bench main "$input" "$preset" "$threads" "$work/avcodec_720p.h264"
}

fps() { sed -n 's/.*fps=\([0-9.]*\).*/\1/p'; }

best_ff="" best_lib="" best_ff_fps=0 best_lib_fps=0
for ((r = 1; r <= rounds; r++)); do
  ff=$(run_ffmpeg)
  lib=$(run_avcodec)
  echo "round $r"
  echo "  ffmpeg:  $ff"
  echo "  avcodec: $lib"
  if awk -v a="$(fps <<<"$ff")" -v b="$best_ff_fps" 'BEGIN { exit !(a > b) }'; then best_ff=$ff best_ff_fps=$(fps <<<"$ff"); fi
  if awk -v a="$(fps <<<"$lib")" -v b="$best_lib_fps" 'BEGIN { exit !(a > b) }'; then best_lib=$lib best_lib_fps=$(fps <<<"$lib"); fi
done

echo "best"
echo "  ffmpeg:  $best_ff"
echo "  avcodec: $best_lib"
cpu() { sed -n 's/.*cpu_s=\([0-9.]*\).*/\1/p'; }
awk -v l="$best_lib_fps" -v f="$best_ff_fps" -v lc="$(cpu <<<"$best_lib")" -v fc="$(cpu <<<"$best_ff")" \
  'BEGIN { printf "ratio avcodec/ffmpeg: rate %.3f, cpu time %.3f\n", l / f, lc / fc }'
for f in "$work/ffmpeg_720p.h264" "$work/avcodec_720p.h264"; do
  echo "  $(ffprobe -v error -count_frames -of csv=p=0 \
    -show_entries stream=codec_name,width,height,nb_read_frames "$f") $(basename "$f")"
done
