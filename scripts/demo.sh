#!/usr/bin/env bash
# The main job: builds the libraries and runs them inside a real `erl`.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=${BUILD_DIR:-build}/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTC_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

export TC_LIB_DIR=$PWD/$build/lib TC_BIN_DIR=$PWD/$build/bin
export TC_ARCH=$(basename "$(ls "$TC_LIB_DIR"/sw_transcoder_*.so)" .so | sed 's/^sw_transcoder_//')
exec erl -noshell -pa "$build/ebin" -pa scripts -eval '
  true = avcodec:nif_loaded(),
  true = avcodec:set_loglevel0(info),
  ok = avcodec:set_logger_pid0(self()),
  io:format("module avcodec loaded from ~s: nif_loaded() -> true~n", [tc_nif:path("sw_transcoder")]),
  halt(0).'
