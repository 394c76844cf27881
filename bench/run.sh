#!/usr/bin/env bash
# Transcode benchmark (not a test): the same 1080p H.264 input encoded with libx264 through
# module avcodec inside `erl` and through Debian's ffmpeg command, with the same preset, encoder
# settings and thread count, for each layout, thread count and preset:
#   single  1920x1080 -> 1280x720
#   ladder  1920x1080 -> 1920x1080, 1280x720 and 854x480 from one decode
# Each row prints both rates, their ratio, both CPU times and both peak memories, and the
# longest stretch a scheduler of the VM ran one process without a break (the 1 ms rule for
# native code).
#
# The two sides run in turns, `rounds` times each; the best round of each side is compared,
# which keeps other load on the machine from deciding the ratio.
#
# Usage: bench/run.sh [seconds of input, 20] [rounds, 2]
#   LAYOUTS="single ladder" THREADS="4 16" PRESETS="veryfast medium" choose the rows.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
rounds=${2:-2}
layouts=${LAYOUTS:-single ladder}
thread_counts=${THREADS:-4 16}
presets=${PRESETS:-veryfast medium}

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

# The settings the library's option map gives libx264 (closed GOP, no scene cut, fixed B-frame
# placement, forced IDR), so both sides do the same work.
x264_args() { # preset threads bitrate
  echo "-c:v libx264 -preset $1 -threads $2 -b:v $3 -bf 2 -g 50 -flags +cgop -sc_threshold 0 -b_strategy 0 -forced-idr 1"
}

run_ffmpeg() { # layout preset threads
  local outputs
  if [[ $1 == single ]]; then
    outputs="-vf scale=1280:720 $(x264_args "$2" "$3" 3M) -f h264 -y $work/ffmpeg_720p.h264"
  else
    outputs="-filter_complex [0:v]split=3[a][b][c];[b]scale=1280:720[b2];[c]scale=854:480[c2]
      -map [a] $(x264_args "$2" "$3" 6M) -f h264 -y $work/ffmpeg_1080p.h264
      -map [b2] $(x264_args "$2" "$3" 3M) -f h264 -y $work/ffmpeg_720p.h264
      -map [c2] $(x264_args "$2" "$3" 1200k) -f h264 -y $work/ffmpeg_480p.h264"
  fi
  # shellcheck disable=SC2086
  ffmpeg -hide_banner -nostats -benchmark -threads "$3" -i "$input" $outputs 2>&1 |
    awk -v p="$pictures" '
      function val(k) { return match($0, k "=[0-9.]+") ? substr($0, RSTART + length(k) + 1, RLENGTH - length(k) - 1) + 0 : 0 }
      /rtime=/ { s = val("rtime"); c = val("utime") + val("stime") }
      /maxrss=/ { m = val("maxrss") }
      END { printf "pictures=%d seconds=%.3f fps=%.1f cpu_s=%.2f peak_rss_kb=%d\n", p, s, p / s, c, m }'
}

# The VM's schedulers busy-wait a while each time they run out of work before they sleep; here
# every reply from a worker wakes one, and that spinning takes cores from the codecs' threads
# (the ladder ran a third slower with it). A host that runs native codecs turns it off.
run_avcodec() { # layout preset threads
  erl +sbwt none +sbwtdcpu none +sbwtdio none -noshell -pa "$build/ebin" -pa "$work" \
    -run transcode_bench main "$input" "$1" "$2" "$3" "$work"
}

# On a virtual machine the host may run other guests on this machine's cores: that steal time
# slows a round and stretches single calls (a NIF call or a scheduler's run of one process then
# looks long though nothing ran). Each round line says how much of it fell in the round.
steal_ticks() { awk '/^cpu /{ print $9 }' /proc/stat; }
with_steal() { # command...
  local before out
  before=$(steal_ticks)
  out=$("$@")
  echo "$out steal_s=$(awk -v a="$before" -v b="$(steal_ticks)" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", (b - a) / hz }')"
}

field() { sed -n "s/.*$1=\([0-9.\/]*\).*/\1/p"; }
better() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }

rows=()
for layout in $layouts; do
  for threads in $thread_counts; do
    for preset in $presets; do
      echo "== $layout, $threads threads, $preset: $pictures pictures"
      best_ff="" best_lib="" best_ff_fps=0 best_lib_fps=0
      for ((r = 1; r <= rounds; r++)); do
        ff=$(with_steal run_ffmpeg "$layout" "$preset" "$threads")
        lib=$(with_steal run_avcodec "$layout" "$preset" "$threads")
        echo "  round $r ffmpeg:  $ff"
        echo "  round $r avcodec: $lib"
        if better "$(field fps <<<"$ff")" "$best_ff_fps"; then best_ff=$ff best_ff_fps=$(field fps <<<"$ff"); fi
        if better "$(field fps <<<"$lib")" "$best_lib_fps"; then best_lib=$lib best_lib_fps=$(field fps <<<"$lib"); fi
      done
      rows+=("$(awk -v layout="$layout" -v t="$threads" -v preset="$preset" \
        -v lf="$best_lib_fps" -v ff="$best_ff_fps" \
        -v lc="$(field cpu_s <<<"$best_lib")" -v fc="$(field cpu_s <<<"$best_ff")" \
        -v lm="$(field peak_rss_kb <<<"$best_lib")" -v fm="$(field peak_rss_kb <<<"$best_ff")" \
        -v ls="$(field long_schedule_ms <<<"$best_lib")" -v calls="$(field encode_call_us <<<"$best_lib")" \
        'BEGIN { printf "| %-6s | %2d | %-8s | %7.1f | %7.1f | %5.2f | %7.1f | %7.1f | %5.2f | %5d | %5d | %4d | %s |",
                 layout, t, preset, lf, ff, lf / ff, lc, fc, lc / fc, lm / 1024, fm / 1024, ls, calls }')")
    done
  done
done

echo
echo "best round of each side (fps: pictures per second; cpu: seconds; rss: peak MiB;"
echo "long sched: longest uninterrupted run of one VM process outside code loading, ms; encode call: median/p99 us)"
echo "| layout | th | preset   | avcodec |  ffmpeg | ratio | cpu lib | cpu ff  | cpu r | rss l | rss f | long | encode call |"
echo "|--------|----|----------|---------|---------|-------|---------|---------|-------|-------|-------|------|-------------|"
printf '%s\n' "${rows[@]}"
for f in "$work"/ffmpeg_*p.h264 "$work"/avcodec_*p.h264; do
  echo "  $(ffprobe -v error -count_frames -of csv=p=0 \
    -show_entries stream=codec_name,width,height,nb_read_frames "$f") $(basename "$f")"
done
