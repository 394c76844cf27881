// Differences between the FFmpeg releases we build against (5.1 on Debian 12, 6.x elsewhere),
// decided by the libraries' own version macros. Everything else uses the current API.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/version.h>
}

// Top-field-first and interlacing moved from frame fields to frame flags in libavutil 58.
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
inline bool tc_frame_interlaced(const AVFrame* f) { return (f->flags & AV_FRAME_FLAG_INTERLACED) != 0; }
inline bool tc_frame_top_field_first(const AVFrame* f) { return (f->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST) != 0; }
inline void tc_frame_set_top_field_first(AVFrame* f, bool tff) {
  if (tff)
    f->flags |= AV_FRAME_FLAG_TOP_FIELD_FIRST;
  else
    f->flags &= ~AV_FRAME_FLAG_TOP_FIELD_FIRST;
}
inline void tc_frame_set_interlaced(AVFrame* f, bool on) {
  if (on)
    f->flags |= AV_FRAME_FLAG_INTERLACED;
  else
    f->flags &= ~AV_FRAME_FLAG_INTERLACED;
}
#else
inline bool tc_frame_interlaced(const AVFrame* f) { return f->interlaced_frame != 0; }
inline bool tc_frame_top_field_first(const AVFrame* f) { return f->top_field_first != 0; }
inline void tc_frame_set_top_field_first(AVFrame* f, bool tff) { f->top_field_first = tff ? 1 : 0; }
inline void tc_frame_set_interlaced(AVFrame* f, bool on) { f->interlaced_frame = on ? 1 : 0; }
#endif

// Key-frame marking moved to frame flags in libavutil 58.
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
inline bool tc_frame_is_key(const AVFrame* f) { return (f->flags & AV_FRAME_FLAG_KEY) != 0; }
#else
inline bool tc_frame_is_key(const AVFrame* f) { return f->key_frame != 0; }
#endif

// Pixel formats are numbered differently across releases (the 10-bit packed RGB ones among
// them): code and filter descriptions use the enum names and av_get_pix_fmt_name, never numbers.

// The channel-layout API (AVChannelLayout) exists from libavutil 57.24; the old mask fields are
// gone in 59, so the code uses only the new API.
