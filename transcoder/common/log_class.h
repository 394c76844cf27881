// Each source file that logs includes this once and gets its own libavutil log class named
// "transcoder_streamer_log", which the log bridge recognises.
#pragma once

extern "C" {
#include <libavutil/log.h>
#include <libavutil/version.h>
}

inline constexpr const char* kTranscoderLogClassName = "transcoder_streamer_log";

namespace {
[[maybe_unused]] const AVClass tc_log_class = {
    .class_name = kTranscoderLogClassName,
    .item_name = av_default_item_name,
    .option = nullptr,
    .version = LIBAVUTIL_VERSION_INT,
};
// av_log takes a context whose first member points at its class.
struct TcLogContext {
  const AVClass* av_class;
};
[[maybe_unused]] TcLogContext tc_log_context{&tc_log_class};
}  // namespace

#define TC_LOG(level, ...) av_log(&tc_log_context, (level), __VA_ARGS__)
