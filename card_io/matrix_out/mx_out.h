// SDI playout engine: a ring of four video frames and per-channel audio queues, played out by
// the kit's matrix frame scheduler one frame per callback, audio aligned to each frame's time.
#pragma once

#include <erl_nif.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "dtapi.h"
#include "nif/binary.h"
#include "nif/mutex.h"

// Bytes copied from a host binary, owned by the engine.
class SlotBytes {
 public:
  // False when the memory cannot be had; nothing is held then.
  bool assign(const unsigned char* src, size_t size) noexcept {
    reset();
    data_.reset(new (std::nothrow) unsigned char[size == 0 ? 1 : size]);
    if (!data_)
      return false;
    std::memcpy(data_.get(), src, size);
    size_ = size;
    return true;
  }
  void reset() noexcept {
    data_.reset();
    size_ = 0;
  }
  const unsigned char* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<unsigned char[]> data_;
  size_t size_ = 0;
};

// One ring slot.
struct circular {
  SlotBytes video;
  SlotBytes ancillary;  // SCTE-104 message; empty when absent
  std::vector<Dtapi::DtMxTeletextPacket> teletext;
  double pts = 0;
  bool full = false;
};

// Audio service type for a service of `count` channels.
int channels_to_service_type(size_t count);

struct AudioTrack {
  int track;  // 1-based
  std::vector<int> channels;  // 1-based
};

class MxOut {
 public:
  enum class PushResult { ok, again, enomem };
  static constexpr int kRingSize = 4;

  // Throws std::bad_alloc when the push mutex cannot be created.
  explicit MxOut(const ErlNifPid& message_process);
  virtual ~MxOut();
  MxOut(const MxOut&) = delete;
  MxOut& operator=(const MxOut&) = delete;

  uint32_t Attach(Dtapi::DtDevice* device, int standard, int port, Dtapi::DtMxPixelFormat pixel_format, bool genlock,
                  int pixel_offset);
  uint32_t SetConfig(const std::vector<int>& channels, const std::vector<AudioTrack>& tracks, int* delay);
  PushResult Push(const ErlNifBinary& video, double pts, int* full_count, const ErlNifBinary* ancillary,
                  const std::vector<Dtapi::DtMxTeletextPacket>& teletext);
  // `bytes` holds whole 4-byte samples; channel is 1-based and within the kit's table.
  void PushAudio(int channel, const unsigned char* bytes, size_t size, double pts);

  const Dtapi::DtMxVideoProps& GetProps() const { return props_; }
  // Bytes of one pushed line and of a whole pushed frame.
  size_t LineBytes() const;
  size_t FrameBytes() const;
  uint32_t Start();
  uint32_t Stop();

  static void OnNewFrame(Dtapi::DtMxData* data, void* opaque);

 private:
  struct AudioChunk {
    double pts;
    std::vector<unsigned char> bytes;
  };

  void OnNewFrame(Dtapi::DtMxData* data);
  void SendTerm(ErlNifEnv* env, ERL_NIF_TERM map);
  // Sends one report built in a fresh environment; without one the report is skipped.
  template <class Build>
  void Report(Build&& build) {
    nif::UniqueEnv env(enif_alloc_env());
    if (env)
      SendTerm(env.get(), build(env.get()));
  }
  uint64_t PlayVideo(circular& slot, Dtapi::DtMxFrame& frame);
  uint64_t PlayAudio(double video_pts, Dtapi::DtMxFrame& frame);
  void PlayAncillary(circular& slot, Dtapi::DtMxFrame& frame);

  Dtapi::DtMxProcess process_;
  ErlNifPid message_process_;
  Dtapi::DtVideoStandard standard_;
  Dtapi::DtMxVideoProps props_;
  Dtapi::DtMxPixelFormat pixel_format_ = Dtapi::DT_PXFMT_UYVY422;
  std::vector<AudioTrack> tracks_;
  nif::Mutex push_mutex_;
  int write_index_ = 0;
  int read_index_ = 0;
  circular ring_[kRingSize];
  std::map<int, std::deque<AudioChunk>> audio_;
  std::atomic<bool> stopping_{false};
};
