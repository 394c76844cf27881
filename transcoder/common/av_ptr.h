// Owners for libav objects: each pointer type frees its object with the matching libav call, so
// every early return releases what was taken.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

struct AvFrameDeleter {
  void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct AvPacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct AvCodecContextDeleter {
  void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct AvFilterGraphDeleter {
  void operator()(AVFilterGraph* p) const { avfilter_graph_free(&p); }
};
// Frees the entry and every entry linked behind it.
struct AvFilterInOutDeleter {
  void operator()(AVFilterInOut* p) const { avfilter_inout_free(&p); }
};
struct AvBufferDeleter {
  void operator()(AVBufferRef* p) const { av_buffer_unref(&p); }
};
struct AvFreeDeleter {
  void operator()(void* p) const { av_free(p); }
};
struct SwsContextDeleter {
  void operator()(SwsContext* p) const { sws_freeContext(p); }
};
// An opened input: closes it (and frees the context).
struct AvInputDeleter {
  void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
// A format context that was never opened.
struct AvFormatContextDeleter {
  void operator()(AVFormatContext* p) const { avformat_free_context(p); }
};
// A custom I/O context; its buffer is freed with it (libavformat may have replaced it).
struct AvioContextDeleter {
  void operator()(AVIOContext* p) const {
    if (p != nullptr)
      av_freep(&p->buffer);
    avio_context_free(&p);
  }
};

using AvFramePtr = std::unique_ptr<AVFrame, AvFrameDeleter>;
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketDeleter>;
using AvCodecContextPtr = std::unique_ptr<AVCodecContext, AvCodecContextDeleter>;
using AvFilterGraphPtr = std::unique_ptr<AVFilterGraph, AvFilterGraphDeleter>;
using AvFilterInOutPtr = std::unique_ptr<AVFilterInOut, AvFilterInOutDeleter>;
using AvBufferPtr = std::unique_ptr<AVBufferRef, AvBufferDeleter>;
using AvMemoryPtr = std::unique_ptr<uint8_t, AvFreeDeleter>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextDeleter>;
using AvInputPtr = std::unique_ptr<AVFormatContext, AvInputDeleter>;
using AvFormatContextPtr = std::unique_ptr<AVFormatContext, AvFormatContextDeleter>;
using AvioContextPtr = std::unique_ptr<AVIOContext, AvioContextDeleter>;

// A dictionary filled through av_dict_set(&d.dict, ...) and freed on every path.
struct AvDictionaryOwner {
  AVDictionary* dict = nullptr;
  AvDictionaryOwner() = default;
  AvDictionaryOwner(const AvDictionaryOwner&) = delete;
  AvDictionaryOwner& operator=(const AvDictionaryOwner&) = delete;
  ~AvDictionaryOwner() { av_dict_free(&dict); }
};

inline AvFramePtr make_av_frame() { return AvFramePtr(av_frame_alloc()); }
inline AvPacketPtr make_av_packet() { return AvPacketPtr(av_packet_alloc()); }
