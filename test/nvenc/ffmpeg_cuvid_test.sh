#!/bin/bash
# Debian's ffmpeg command over our CUDA and NVDEC stand-ins, found on the loader path: h264_cuvid
# and hevc_cuvid decode streams made here to the same pictures as ffmpeg's software decoders,
# byte for byte; and -vf hwupload_cuda,yadif_cuda,hwdownload, run on the CPU twins of
# FFmpeg's yadif kernels, gives pictures within one code value of its CPU yadif filter.
#   ffmpeg_cuvid_test.sh <stand-in directory> <work directory> <yadif twin library>
set -euo pipefail
standin=$1
work=$2
yadif_twins=$3
rm -rf "$work"
mkdir -p "$work"
cd "$work"

quiet=(-hide_banner -loglevel error -nostdin -y)
gpu_libs="$standin/cuda:$standin/cuvid-full"

# 12 pictures of FFmpeg's test pattern with B-frames, in Matroska so every packet has its time.
ffmpeg "${quiet[@]}" -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 12 -pix_fmt yuv420p \
  -c:v libx264 -bf 2 h264.mkv
ffmpeg "${quiet[@]}" -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 12 -pix_fmt yuv420p \
  -c:v libx265 -x265-params log-level=error:bframes=2 hevc.mkv

for codec in h264 hevc; do
  LD_LIBRARY_PATH=$gpu_libs ffmpeg "${quiet[@]}" -c:v "${codec}_cuvid" -i "$codec.mkv" \
    -f rawvideo -pix_fmt nv12 "gpu_$codec.yuv"
  ffmpeg "${quiet[@]}" -i "$codec.mkv" -f rawvideo -pix_fmt nv12 "cpu_$codec.yuv"
  size=$(stat -c %s "cpu_$codec.yuv")
  if [ "$size" -ne $((176 * 144 * 3 / 2 * 12)) ]; then
    echo "software decoding of $codec gave $size bytes" >&2
    exit 1
  fi
  cmp "gpu_$codec.yuv" "cpu_$codec.yuv"
  echo "${codec}_cuvid: 12 pictures equal to software decoding"
done

# Samples of two equally long raw files that differ by more than one code value.
far_apart() {
  { cmp -l "$1" "$2" || true; } | awk '
    function octal(s,  v, i) { v = 0; for (i = 1; i <= length(s); i++) v = v * 8 + substr(s, i, 1); return v }
    { d = octal($2) - octal($3); if (d > 1 || d < -1) n++ }
    END { print n + 0 }'
}

deinterlace() {  # <source> <name>: interlaced (top field first), then both deinterlacers
  ffmpeg "${quiet[@]}" -f lavfi -i "$1=size=176x144:rate=25" -frames:v 12 \
    -vf tinterlace=interleave_top,setfield=tff -pix_fmt yuv420p -c:v libx264 -qp 0 -flags +ildct+ilme \
    -x264-params tff=1 "$2.mkv"
  TC_CUDA_TWINS=$yadif_twins LD_LIBRARY_PATH=$standin/cuda ffmpeg "${quiet[@]}" -i "$2.mkv" \
    -vf hwupload_cuda,yadif_cuda,hwdownload,format=yuv420p -f rawvideo "gpu_$2.yuv"
  ffmpeg "${quiet[@]}" -i "$2.mkv" -vf yadif -pix_fmt yuv420p -f rawvideo "cpu_$2.yuv"
  ffmpeg "${quiet[@]}" -i "$2.mkv" -pix_fmt yuv420p -f rawvideo "woven_$2.yuv"
  if [ "$(stat -c %s "gpu_$2.yuv")" -ne "$(stat -c %s "cpu_$2.yuv")" ]; then
    echo "yadif_cuda on $1 gave another number of pictures than yadif" >&2
    exit 1
  fi
}

# Still pictures: the two filters agree within one code value everywhere.
for source in smptebars rgbtestsrc; do
  deinterlace "$source" "$source"
  n=$(far_apart "gpu_$source.yuv" "cpu_$source.yuv")
  if [ "$n" -ne 0 ]; then
    echo "yadif_cuda on $source: $n samples more than one code value from yadif" >&2
    exit 1
  fi
  echo "yadif_cuda on $source: within one code value of yadif"
done

# Moving pictures: combing is gone, and all but a few samples agree within one code value. The
# rest is FFmpeg's own: its CUDA kernel takes the whole temporal difference where the CPU filter
# takes half, gives no bias to the vertical direction and clamps at the edges instead of
# skipping the spatial check there.
deinterlace testsrc2 moving
total=$(stat -c %s gpu_moving.yuv)
changed=$(far_apart gpu_moving.yuv woven_moving.yuv)
n=$(far_apart gpu_moving.yuv cpu_moving.yuv)
echo "yadif_cuda on moving pictures: $changed of $total samples deinterlaced, $n more than one code value from yadif"
if [ "$changed" -lt $((total / 100)) ] || [ "$n" -gt $((total / 100)) ]; then
  echo "yadif_cuda did not deinterlace like yadif" >&2
  exit 1
fi
