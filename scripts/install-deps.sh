#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on Debian 12, and nothing when all of it
# is present. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  erlang-nox erlang-dev erlang-eunit
  libavcodec-dev libavformat-dev libavfilter-dev libavutil-dev libswscale-dev libswresample-dev
  ffmpeg
  libv4l-dev libegl-dev
  fonts-dejavu-core
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2
  file
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
