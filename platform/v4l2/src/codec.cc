// The codec behind each stand-in device: libavcodec decoders for H.264, HEVC and MPEG-2, and
// libx264/libx265 for encoding. One worker thread per instance moves buffers between the two
// queues the way a stateful memory-to-memory codec does.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "l4t_v4l2.h"
#include "nvbuf_utils.h"
#include "standin.h"

namespace v4l2sim {

struct Picture {
  AVFrame* frame = nullptr;
  ~Picture() { av_frame_free(&frame); }
};

struct Packet {
  std::vector<uint8_t> data;
  int64_t timestamp_us = 0;
  bool key = false;
  bool last = false;  // the empty buffer that ends an encoded stream
};

struct Engine {
  AVCodecContext* ctx = nullptr;
  bool failed = false;
  int64_t next_index = 0;
  std::map<int64_t, int64_t> timestamps;  // encoder: picture index -> caller's timestamp
  ~Engine() { avcodec_free_context(&ctx); }
};

namespace {

// Decoded pictures held before the capture side takes them; beyond this the decoder stops
// taking bitstream, which holds the output queue back as a real codec's would.
constexpr size_t kMaxPictures = 4;
constexpr size_t kMaxPackets = 8;
constexpr auto kIdleWait = std::chrono::milliseconds(50);

AVPixelFormat nv_av_format(NvBufferColorFormat fmt) {
  switch (fmt) {
    case NvBufferColorFormat_YUV420: return AV_PIX_FMT_YUV420P;
    case NvBufferColorFormat_NV12: return AV_PIX_FMT_NV12;
    case NvBufferColorFormat_NV12_10LE: return AV_PIX_FMT_P010LE;
    case NvBufferColorFormat_YUV444: return AV_PIX_FMT_YUV444P;
    default: return AV_PIX_FMT_NONE;
  }
}

// An NvBuffer mapped for the duration of one copy.
struct Mapped {
  NvBufferParams params{};
  uint8_t* base = nullptr;
  uint8_t* data[4] = {};
  int linesize[4] = {};
  bool open(int fd) {
    if (NvBufferGetParams(fd, &params) != 0)
      return false;
    void* m = mmap(nullptr, params.nv_buffer_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED)
      return false;
    base = static_cast<uint8_t*>(m);
    for (uint32_t i = 0; i < params.num_planes && i < 4; ++i) {
      data[i] = base + params.offset[i];
      linesize[i] = static_cast<int>(params.pitch[i]);
    }
    return true;
  }
  ~Mapped() {
    if (base != nullptr)
      munmap(base, params.nv_buffer_size);
  }
};

bool convert(const uint8_t* const src[], const int src_ls[], AVPixelFormat src_fmt, int w, int h, uint8_t* const dst[],
             const int dst_ls[], AVPixelFormat dst_fmt) {
  SwsContext* sws = sws_getContext(w, h, src_fmt, w, h, dst_fmt, SWS_POINT, nullptr, nullptr, nullptr);
  if (sws == nullptr)
    return false;
  const int rows = sws_scale(sws, src, src_ls, 0, h, dst, dst_ls);
  sws_freeContext(sws);
  return rows > 0;
}

AVCodecID decoder_id(uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_H264: return AV_CODEC_ID_H264;
    case L4T_PIX_FMT_H265: return AV_CODEC_ID_HEVC;
    case V4L2_PIX_FMT_MPEG2: return AV_CODEC_ID_MPEG2VIDEO;
    default: return AV_CODEC_ID_NONE;
  }
}

bool open_decoder(Instance& inst) {
  auto engine = std::make_shared<Engine>();
  const AVCodec* codec = avcodec_find_decoder(decoder_id(inst.out.fourcc));
  if (codec != nullptr)
    engine->ctx = avcodec_alloc_context3(codec);
  if (engine->ctx == nullptr)
    return false;
  engine->ctx->thread_count = 1;
  if (avcodec_open2(engine->ctx, codec, nullptr) < 0)
    return false;
  inst.engine = std::move(engine);
  return true;
}

void announce_size(Instance& inst, const AVFrame* f) {
  inst.visible_w = static_cast<uint32_t>(f->width);
  inst.visible_h = static_cast<uint32_t>(f->height);
  inst.coded_w = (inst.visible_w + 15) & ~15u;
  inst.coded_h = (inst.visible_h + 15) & ~15u;
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  const bool deep = d != nullptr && d->comp[0].depth > 8;
  inst.cap_fourcc = deep ? L4T_PIX_FMT_P010M : V4L2_PIX_FMT_NV12M;
  // The capture format the driver chooses: coded size; G_CROP gives the visible part.
  inst.cap.fourcc = inst.cap_fourcc;
  inst.cap.width = inst.coded_w;
  inst.cap.height = inst.coded_h;
  uint32_t n = 2;
  inst.cap.num_planes = n;
  const uint32_t bpp = deep ? 2 : 1;
  inst.cap.bytesperline[0] = inst.coded_w * bpp;
  inst.cap.sizeimage[0] = inst.cap.bytesperline[0] * inst.coded_h;
  inst.cap.bytesperline[1] = inst.coded_w * bpp;
  inst.cap.sizeimage[1] = inst.cap.bytesperline[1] * inst.coded_h / 2;
  inst.changes_pending = true;
  if (inst.subscribed_source_change) {
    v4l2_event e{};
    e.type = V4L2_EVENT_SOURCE_CHANGE;
    e.u.src_change.changes = V4L2_EVENT_SRC_CH_RESOLUTION;
    e.sequence = inst.event_sequence++;
    inst.events.push_back(e);
  }
}

void push_event(Instance& inst, uint32_t type) {
  v4l2_event e{};
  e.type = type;
  e.sequence = inst.event_sequence++;
  inst.events.push_back(e);
}

// Copies one decoded picture into the NvBuffer of capture buffer `index`.
bool write_picture(Instance& inst, uint32_t index, const AVFrame* f) {
  Buf& b = inst.cap.bufs[index];
  Mapped m;
  if (!m.open(b.planes[0].fd))
    return false;
  const AVPixelFormat dst = nv_av_format(m.params.pixel_format);
  const int w = std::min<int>(f->width, static_cast<int>(m.params.width[0]));
  const int h = std::min<int>(f->height, static_cast<int>(m.params.height[0]));
  if (dst == AV_PIX_FMT_NONE ||
      !convert(f->data, f->linesize, static_cast<AVPixelFormat>(f->format), w, h, m.data, m.linesize, dst))
    return false;
  for (uint32_t i = 0; i < inst.cap.num_planes; ++i)
    b.planes[i].bytesused = i < m.params.num_planes ? m.params.psize[i] : 0;
  return true;
}

bool decoder_deliver(Instance& inst) {
  Queue& cap = inst.cap;
  if (inst.pictures.empty() || !cap.streaming || !inst.cap_configured || cap.incoming.empty())
    return false;
  const AVFrame* f = inst.pictures.front()->frame;
  if (static_cast<uint32_t>(f->width) != cap.width || static_cast<uint32_t>(f->height) != cap.height)
    return false;  // waits for the capture side to follow the new size
  const uint32_t index = cap.incoming.front();
  cap.incoming.pop_front();
  Buf& b = cap.bufs[index];
  b.timestamp_us = f->pts;
  b.flags = (f->key_frame ? V4L2_BUF_FLAG_KEYFRAME : 0) | V4L2_BUF_FLAG_TIMESTAMP_COPY;
  if (!write_picture(inst, index, f))
    b.flags |= V4L2_BUF_FLAG_ERROR;
  inst.pictures.pop_front();
  cap.done.push_back(index);
  inst.notify();
  return true;
}

void collect_pictures(Instance& inst, std::vector<AVFrame*>& frames) {
  for (AVFrame* f : frames) {
    if (inst.coded_w == 0 || static_cast<uint32_t>(f->width) != inst.visible_w ||
        static_cast<uint32_t>(f->height) != inst.visible_h)
      announce_size(inst, f);
    auto p = std::make_shared<Picture>();
    p->frame = f;
    inst.pictures.push_back(std::move(p));
  }
  frames.clear();
}

bool decoder_step(Instance& inst, std::unique_lock<std::mutex>& lock) {
  if (decoder_deliver(inst))
    return true;
  if (inst.eos_in && inst.pictures.empty() && !inst.last_sent) {
    inst.last_sent = true;
    if (inst.subscribed_eos || inst.coded_w == 0)
      push_event(inst, V4L2_EVENT_EOS);
    inst.notify();
    return true;
  }
  Queue& out = inst.out;
  if (!out.streaming || out.incoming.empty() || inst.pictures.size() >= kMaxPictures || inst.eos_in)
    return false;
  if (inst.engine == nullptr && !open_decoder(inst))
    return false;
  const uint32_t index = out.incoming.front();
  out.incoming.pop_front();
  const Buf& b = out.bufs[index];
  const uint32_t used = std::min(b.planes[0].bytesused, b.planes[0].length);
  std::vector<uint8_t> bytes(b.planes[0].map, b.planes[0].map + used);
  const int64_t ts = b.timestamp_us;
  Engine* engine = inst.engine.get();

  std::vector<AVFrame*> frames;
  lock.unlock();
  AVPacket* pkt = av_packet_alloc();
  int rc = AVERROR(ENOMEM);
  if (pkt != nullptr && bytes.empty()) {
    rc = avcodec_send_packet(engine->ctx, nullptr);
  } else if (pkt != nullptr && av_new_packet(pkt, static_cast<int>(bytes.size())) == 0) {
    std::memcpy(pkt->data, bytes.data(), bytes.size());
    pkt->pts = ts;
    rc = avcodec_send_packet(engine->ctx, pkt);
  }
  av_packet_free(&pkt);
  while (rc >= 0 || rc == AVERROR_INVALIDDATA) {
    AVFrame* f = av_frame_alloc();
    if (f == nullptr || avcodec_receive_frame(engine->ctx, f) < 0) {
      av_frame_free(&f);
      break;
    }
    f->pts = f->best_effort_timestamp;
    frames.push_back(f);
  }
  lock.lock();
  collect_pictures(inst, frames);
  if (bytes.empty())
    inst.eos_in = true;
  if (out.streaming && index < out.bufs.size() && out.bufs[index].queued)
    out.done.push_back(index);
  inst.notify();
  return true;
}

// ---- encoder

std::string preset_of(int64_t v) {
  switch (v) {
    case 1: return "ultrafast";
    case 3: return "medium";
    case 4: return "slow";
    default: return "veryfast";
  }
}

int level_of(int64_t v) {
  static const int kLevels[] = {10, 9, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52};
  return v >= 0 && v < static_cast<int64_t>(std::size(kLevels)) ? kLevels[v] : -99;
}

const char* h264_profile_of(int64_t v) {
  switch (v) {
    case V4L2_MPEG_VIDEO_H264_PROFILE_BASELINE:
    case V4L2_MPEG_VIDEO_H264_PROFILE_CONSTRAINED_BASELINE: return "baseline";
    case V4L2_MPEG_VIDEO_H264_PROFILE_MAIN: return "main";
    default: return "high";
  }
}

bool open_encoder(Instance& inst) {
  const bool hevc = inst.cap.fourcc == L4T_PIX_FMT_H265;
  const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
  auto engine = std::make_shared<Engine>();
  if (codec != nullptr)
    engine->ctx = avcodec_alloc_context3(codec);
  if (engine->ctx == nullptr)
    return false;
  AVCodecContext* c = engine->ctx;
  auto ctl = [&](uint32_t id, int64_t dflt) {
    auto it = inst.controls.find(id);
    return it == inst.controls.end() ? dflt : it->second;
  };
  c->width = static_cast<int>(inst.out.width);
  c->height = static_cast<int>(inst.out.height);
  c->pix_fmt = inst.out.fourcc == L4T_PIX_FMT_P010M ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
  const v4l2_fract tpf = inst.out.timeperframe;
  c->time_base = {static_cast<int>(tpf.numerator), static_cast<int>(tpf.denominator)};
  c->framerate = {static_cast<int>(tpf.denominator), static_cast<int>(tpf.numerator)};
  c->thread_count = 1;
  const int64_t bitrate = ctl(V4L2_CID_MPEG_VIDEO_BITRATE, 4000000);
  c->bit_rate = bitrate;
  const int64_t peak = ctl(V4L2_CID_MPEG_VIDEO_BITRATE_PEAK, 0);
  if (ctl(V4L2_CID_MPEG_VIDEO_BITRATE_MODE, V4L2_MPEG_VIDEO_BITRATE_MODE_VBR) == V4L2_MPEG_VIDEO_BITRATE_MODE_CBR) {
    c->rc_max_rate = bitrate;
    c->rc_buffer_size = static_cast<int>(std::min<int64_t>(bitrate, INT32_MAX));
  } else if (peak > bitrate) {
    c->rc_max_rate = peak;
    c->rc_buffer_size = static_cast<int>(std::min<int64_t>(peak, INT32_MAX));
  }
  const int64_t idr = ctl(L4T_CID_IDR_INTERVAL, 0);
  const int64_t gop = ctl(V4L2_CID_MPEG_VIDEO_GOP_SIZE, 0);
  // The encoder starts a new IDR picture every GOP unless an IDR interval says otherwise.
  const int64_t keyint = idr > 0 ? idr : gop;
  if (keyint > 0)
    c->gop_size = static_cast<int>(keyint);
  c->max_b_frames = static_cast<int>(ctl(L4T_CID_NUM_BFRAMES, 0));
  auto qp = inst.control_arrays.find(L4T_CID_QP_RANGE);
  if (qp != inst.control_arrays.end() && qp->second.size() == 6) {
    const auto& v = qp->second;
    c->qmin = static_cast<int>(std::min({v[0], v[2], v[4]}));
    c->qmax = static_cast<int>(std::max({v[1], v[3], v[5]}));
  }
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "preset", preset_of(ctl(L4T_CID_HW_PRESET, 0)).c_str(), 0);
  av_dict_set(&opts, "forced-idr", "1", 0);
  if (hevc) {
    if (inst.controls.count(L4T_CID_H265_PROFILE) != 0)
      av_dict_set(&opts, "profile", ctl(L4T_CID_H265_PROFILE, 0) == 1 ? "main10" : "main", 0);
    // Like the hardware: IDR pictures by interval or on request, never by scene cut.
    std::string params = "repeat-headers=1:open-gop=0:scenecut=0:log-level=error";
    if (ctl(L4T_CID_ENABLE_AUD, 0) != 0)
      params += ":aud=1";
    av_dict_set(&opts, "x265-params", params.c_str(), 0);
  } else {
    if (inst.controls.count(V4L2_CID_MPEG_VIDEO_H264_PROFILE) != 0)
      av_dict_set(&opts, "profile", h264_profile_of(ctl(V4L2_CID_MPEG_VIDEO_H264_PROFILE, 0)), 0);
    if (inst.controls.count(V4L2_CID_MPEG_VIDEO_H264_LEVEL) != 0)
      c->level = level_of(ctl(V4L2_CID_MPEG_VIDEO_H264_LEVEL, 0));
    if (ctl(L4T_CID_ENABLE_AUD, 0) != 0)
      av_dict_set(&opts, "aud", "1", 0);
    av_dict_set(&opts, "x264-params", "scenecut=0", 0);
  }
  const int rc = avcodec_open2(c, codec, &opts);
  av_dict_free(&opts);
  if (rc < 0)
    return false;
  inst.engine = std::move(engine);
  return true;
}

bool encoder_deliver(Instance& inst) {
  Queue& cap = inst.cap;
  if (inst.packets.empty() || !cap.streaming || cap.incoming.empty())
    return false;
  const uint32_t index = cap.incoming.front();
  cap.incoming.pop_front();
  Buf& b = cap.bufs[index];
  const Packet& p = *inst.packets.front();
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(p.data.size(), b.planes[0].length));
  if (n > 0)
    std::memcpy(b.planes[0].map, p.data.data(), n);
  b.planes[0].bytesused = n;
  b.timestamp_us = p.timestamp_us;
  b.flags = (p.key ? V4L2_BUF_FLAG_KEYFRAME : 0) | (p.last ? V4L2_BUF_FLAG_LAST : 0) |
            (n < p.data.size() ? V4L2_BUF_FLAG_ERROR : 0) | V4L2_BUF_FLAG_TIMESTAMP_COPY;
  inst.packets.pop_front();
  cap.done.push_back(index);
  inst.notify();
  return true;
}

bool encoder_step(Instance& inst, std::unique_lock<std::mutex>& lock) {
  if (encoder_deliver(inst))
    return true;
  Queue& out = inst.out;
  if (!out.streaming || out.incoming.empty() || inst.packets.size() >= kMaxPackets || inst.eos_in)
    return false;
  const uint32_t index = out.incoming.front();
  out.incoming.pop_front();
  Buf& b = out.bufs[index];
  bool empty = true;
  for (uint32_t i = 0; i < out.num_planes; ++i)
    empty = empty && b.planes[i].bytesused == 0;

  AVFrame* frame = nullptr;
  bool broken = false;
  if (!empty) {
    if (inst.engine == nullptr && !inst.failed_open && !open_encoder(inst))
      inst.failed_open = true;
    frame = av_frame_alloc();
    Mapped m;
    if (inst.engine == nullptr || frame == nullptr || !m.open(b.planes[0].fd)) {
      broken = true;
    } else {
      AVCodecContext* c = inst.engine->ctx;
      frame->format = c->pix_fmt;
      frame->width = c->width;
      frame->height = c->height;
      const AVPixelFormat src = nv_av_format(m.params.pixel_format);
      if (av_frame_get_buffer(frame, 0) < 0 || src == AV_PIX_FMT_NONE ||
          m.params.width[0] < static_cast<uint32_t>(c->width) || m.params.height[0] < static_cast<uint32_t>(c->height) ||
          !convert(m.data, m.linesize, src, c->width, c->height, frame->data, frame->linesize, c->pix_fmt)) {
        broken = true;
      } else {
        frame->pts = inst.engine->next_index++;
        inst.engine->timestamps[frame->pts] = b.timestamp_us;
        if (inst.force_idr) {
          frame->pict_type = AV_PICTURE_TYPE_I;
          inst.force_idr = false;
        }
        // libx264 takes a new rate between pictures; the rate cap follows it in CBR.
        if (inst.new_bitrate > 0) {
          if (c->rc_max_rate == c->bit_rate) {
            c->rc_max_rate = inst.new_bitrate;
            c->rc_buffer_size = static_cast<int>(std::min<int64_t>(inst.new_bitrate, INT32_MAX));
          }
          c->bit_rate = inst.new_bitrate;
          inst.new_bitrate = 0;
        }
      }
    }
  }
  Engine* engine = inst.engine.get();
  std::vector<std::shared_ptr<Packet>> made;
  if (engine != nullptr && !broken) {
    lock.unlock();
    int rc = avcodec_send_frame(engine->ctx, empty ? nullptr : frame);
    AVPacket* pkt = av_packet_alloc();
    while (rc >= 0 && pkt != nullptr && avcodec_receive_packet(engine->ctx, pkt) == 0) {
      auto p = std::make_shared<Packet>();
      p->data.assign(pkt->data, pkt->data + pkt->size);
      p->key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
      p->timestamp_us = pkt->pts;  // an index until mapped back under the lock
      made.push_back(std::move(p));
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    lock.lock();
  }
  av_frame_free(&frame);
  if (engine != nullptr) {
    for (auto& p : made) {
      auto it = engine->timestamps.find(p->timestamp_us);
      if (it != engine->timestamps.end()) {
        p->timestamp_us = it->second;
        engine->timestamps.erase(it);
      }
      inst.packets.push_back(std::move(p));
    }
  }
  if (empty) {
    inst.eos_in = true;
    auto last = std::make_shared<Packet>();
    last->last = true;
    inst.packets.push_back(std::move(last));
  }
  if (out.streaming && index < out.bufs.size() && out.bufs[index].queued) {
    if (broken)
      out.bufs[index].flags |= V4L2_BUF_FLAG_ERROR;
    out.done.push_back(index);
  }
  inst.notify();
  return true;
}

}  // namespace

void worker_main(Instance* inst) {
  std::unique_lock<std::mutex> lock(inst->mutex);
  while (!inst->stop) {
    const bool busy = inst->encoder ? encoder_step(*inst, lock) : decoder_step(*inst, lock);
    if (!busy && !inst->stop)
      inst->cv.wait_for(lock, kIdleWait);
  }
}

}  // namespace v4l2sim
