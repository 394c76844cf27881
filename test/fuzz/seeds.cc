// Writes each fuzz target's seed corpus from the test media: H.264 access units in both
// framings, one with the SEI wall clock, PNG logos, SMPTE 337 bursts of real AC-3 frames and
// the relay's command lines. Usage: fuzz_seeds <dir>; one subdirectory per target.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include "media_gen.h"

namespace {

namespace fs = std::filesystem;
using media::Bytes;

fs::path root;
int failures = 0;

void put(const std::string& target, const std::string& name, const Bytes& bytes) {
  const fs::path dir = root / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void video_seeds() {
  media::VideoSpec spec{.codec = "libx264", .frames = 3, .gop = 2};
  spec.wallclocks = {{.index = 1, .wallclock = 0x0102030405060708}};
  for (bool annexb : {false, true}) {
    spec.annexb = annexb;
    const media::Encoded e = media::encode_video(spec, {.kind = media::Pattern::Kind::kBars});
    if (!e.error.empty()) {
      std::fprintf(stderr, "fuzz_seeds: %s\n", e.error.c_str());
      ++failures;
      return;
    }
    for (size_t i = 0; i < e.packets.size(); ++i) {
      const std::string name = (annexb ? "annexb_" : "prefixed_") + std::to_string(i);
      put("bitstream", name, e.packets[i].data);
      if (!annexb)
        for (uint8_t flag : {0, 1})
          put("sei_wallclock", name + "_" + std::to_string(flag), cat({flag}, e.packets[i].data));
    }
  }
  const Bytes sei = media::join_length_prefixed({media::sei_wallclock_nal(42)});
  put("sei_wallclock", "sei_only", cat({1}, sei));
}

void png_seeds() {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  int n = 0;
  for (AVPixelFormat fmt : {AV_PIX_FMT_RGBA, AV_PIX_FMT_RGB24, AV_PIX_FMT_GRAY8, AV_PIX_FMT_YA8, AV_PIX_FMT_RGBA64BE}) {
    AvFramePtr picture = media::make_picture(fmt, {.kind = media::Pattern::Kind::kBars}, 16, 8, 0);
    AvCodecContextPtr enc(avcodec_alloc_context3(codec));
    AvPacketPtr pkt = make_av_packet();
    if (!picture || !enc || !pkt) {
      std::fprintf(stderr, "fuzz_seeds: no %s picture\n", av_get_pix_fmt_name(fmt));
      ++failures;
      continue;
    }
    enc->width = 16;
    enc->height = 8;
    enc->pix_fmt = fmt;
    enc->time_base = AVRational{1, 25};
    if (avcodec_open2(enc.get(), codec, nullptr) < 0 || avcodec_send_frame(enc.get(), picture.get()) < 0 ||
        avcodec_receive_packet(enc.get(), pkt.get()) < 0) {
      std::fprintf(stderr, "fuzz_seeds: png %s\n", av_get_pix_fmt_name(fmt));
      ++failures;
      continue;
    }
    const Bytes png(pkt->data, pkt->data + pkt->size);
    // Own size; a target size; a non-square aspect.
    put("png_loader", "png_" + std::to_string(n) + "_own", cat({0, 0, 1, 1}, png));
    put("png_loader", "png_" + std::to_string(n) + "_sized", cat({24, 12, 1, 1}, png));
    put("png_loader", "png_" + std::to_string(n) + "_sar", cat({0, 0, 4, 3}, png));
    ++n;
  }
}

// Buffer word w (16-bit mode: the sample in the top half) as the capture sample that weaves
// into it.
void sample(Bytes& out, uint32_t word) {
  const uint32_t s = (word >> 8) << 4;
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<uint8_t>(s >> (8 * i)));
}

void s337_seeds() {
  const media::Encoded e = media::encode_audio({.codec = "ac3", .samples = 3072}, {});
  if (!e.error.empty()) {
    std::fprintf(stderr, "fuzz_seeds: %s\n", e.error.c_str());
    ++failures;
    return;
  }
  std::vector<uint32_t> words;
  for (const media::Packet& p : e.packets) {
    Bytes f = p.data;
    if (f.size() % 2 != 0)
      f.push_back(0);
    const size_t start = words.size();
    for (uint32_t w : {0xF872u, 0x4E1Fu, 1u, static_cast<uint32_t>(8 * f.size())})
      words.push_back(w << 16);
    for (size_t i = 0; i < f.size(); i += 2)
      words.push_back(static_cast<uint32_t>(f[i] << 8 | f[i + 1]) << 16);
    words.resize(start + 4 + f.size() / 2 + 16, 0);  // short zero stuffing keeps the seeds small
  }
  Bytes stream;
  for (uint32_t w : words)
    sample(stream, w);
  // Whole; cut inside the first burst's preamble and payload; cut at several places.
  put("s337", "whole", cat({0, 0}, stream));
  put("s337", "cut_preamble", cat({1, 0, 1, 0}, stream));
  put("s337", "cut_payload", cat({2, 0, 100, 0x06, 0x00, 0}, stream));
  put("s337", "cuts", cat({5, 0, 1, 0, 2, 0, 200, 0x05, 0xFF, 0x0B, 0xFF, 0}, stream));
}

void relay_seeds() {
  const char* lines[] = {
      "asi_input_relay\0" "1234567\0" "0\0" "239.1.1.1:5000",
      "asi_input_relay\0" "7\0" "1\0" "eth0@239.0.0.1:1234",
      "asi_input_relay\0" "-1\0" "99999999999\0" "@:65536",
  };
  int n = 0;
  for (const char* line : lines) {
    size_t len = 0;
    for (int parts = 0; parts < 4; ++parts)
      len += std::char_traits<char>::length(line + len) + 1;
    put("relay_args", "line_" + std::to_string(n++), Bytes(line, line + len - 1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <dir>\n");
    return 2;
  }
  av_log_set_level(AV_LOG_QUIET);
  root = argv[1];
  video_seeds();
  png_seeds();
  s337_seeds();
  relay_seeds();
  return failures == 0 ? 0 : 1;
}
