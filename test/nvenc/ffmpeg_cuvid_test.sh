#!/bin/bash
# Debian's ffmpeg command over our CUDA and NVDEC stand-ins, found on the loader path: h264_cuvid
# and hevc_cuvid decode streams made here to the same pictures as ffmpeg's software decoders,
# byte for byte.
#   ffmpeg_cuvid_test.sh <stand-in directory> <work directory>
set -euo pipefail
standin=$1
work=$2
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
