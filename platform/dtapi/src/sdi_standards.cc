// Video standards of the SDI side: geometry, timing, names, I/O standards, line formats and the
// signal generator.
#include <algorithm>
#include <cstring>

#include "sdi_kit.h"

namespace dtkit {

using namespace Dtapi;

namespace {

// A standard's num/den divides this rate into samples per frame. The channel status byte 0x41 set
// in sdi_generate states the same 48 kHz, so the two must change together.
constexpr int kAudioRate = 48000;
// In bytes. sdi_pitch rounds with a division and a multiplication, so the value need not be a
// power of two.
constexpr int kPitchAlign = 256;

// clang-format off
constexpr SdiStandard kStandards[] = {
    {VidStd::S2160P50, "DTAPI_VIDSTD_2160P50", 3840, 2160, 0, true, 50, 1, IoValue::SDI_12G},
    {VidStd::S2160P50B, "DTAPI_VIDSTD_2160P50B", 3840, 2160, 0, true, 50, 1, IoValue::SDI_12G},
    {VidStd::S2160P59_94, "DTAPI_VIDSTD_2160P59_94", 3840, 2160, 0, true, 60000, 1001, IoValue::SDI_12G},
    {VidStd::S2160P59_94B, "DTAPI_VIDSTD_2160P59_94B", 3840, 2160, 0, true, 60000, 1001, IoValue::SDI_12G},
    {VidStd::S2160P60, "DTAPI_VIDSTD_2160P60", 3840, 2160, 0, true, 60, 1, IoValue::SDI_12G},
    {VidStd::S2160P60B, "DTAPI_VIDSTD_2160P60B", 3840, 2160, 0, true, 60, 1, IoValue::SDI_12G},
    {VidStd::S1080P50, "DTAPI_VIDSTD_1080P50", 1920, 1080, 0, true, 50, 1, IoValue::SDI_3G},
    {VidStd::S1080P50B, "DTAPI_VIDSTD_1080P50B", 1920, 1080, 0, true, 50, 1, IoValue::SDI_3G},
    {VidStd::S1080P59_94, "DTAPI_VIDSTD_1080P59_94", 1920, 1080, 0, true, 60000, 1001, IoValue::SDI_3G},
    {VidStd::S1080P59_94B, "DTAPI_VIDSTD_1080P59_94B", 1920, 1080, 0, true, 60000, 1001, IoValue::SDI_3G},
    {VidStd::S1080P60, "DTAPI_VIDSTD_1080P60", 1920, 1080, 0, true, 60, 1, IoValue::SDI_3G},
    {VidStd::S1080P60B, "DTAPI_VIDSTD_1080P60B", 1920, 1080, 0, true, 60, 1, IoValue::SDI_3G},
    {VidStd::S2160P23_98, "DTAPI_VIDSTD_2160P23_98", 3840, 2160, 0, true, 24000, 1001, IoValue::SDI_6G},
    {VidStd::S2160P24, "DTAPI_VIDSTD_2160P24", 3840, 2160, 0, true, 24, 1, IoValue::SDI_6G},
    {VidStd::S2160P25, "DTAPI_VIDSTD_2160P25", 3840, 2160, 0, true, 25, 1, IoValue::SDI_6G},
    {VidStd::S2160P29_97, "DTAPI_VIDSTD_2160P29_97", 3840, 2160, 0, true, 30000, 1001, IoValue::SDI_6G},
    {VidStd::S2160P30, "DTAPI_VIDSTD_2160P30", 3840, 2160, 0, true, 30, 1, IoValue::SDI_6G},
    {VidStd::S1080I50, "DTAPI_VIDSTD_1080I50", 1920, 540, 540, true, 25, 1, IoValue::HDSDI},
    {VidStd::S1080I59_94, "DTAPI_VIDSTD_1080I59_94", 1920, 540, 540, true, 30000, 1001, IoValue::HDSDI},
    {VidStd::S1080I60, "DTAPI_VIDSTD_1080I60", 1920, 540, 540, true, 30, 1, IoValue::HDSDI},
    {VidStd::S1080P23_98, "DTAPI_VIDSTD_1080P23_98", 1920, 1080, 0, true, 24000, 1001, IoValue::HDSDI},
    {VidStd::S1080P24, "DTAPI_VIDSTD_1080P24", 1920, 1080, 0, true, 24, 1, IoValue::HDSDI},
    {VidStd::S1080P25, "DTAPI_VIDSTD_1080P25", 1920, 1080, 0, true, 25, 1, IoValue::HDSDI},
    {VidStd::S1080P29_97, "DTAPI_VIDSTD_1080P29_97", 1920, 1080, 0, true, 30000, 1001, IoValue::HDSDI},
    {VidStd::S1080P30, "DTAPI_VIDSTD_1080P30", 1920, 1080, 0, true, 30, 1, IoValue::HDSDI},
    {VidStd::S1080PSF23_98, "DTAPI_VIDSTD_1080PSF23_98", 1920, 540, 540, true, 24000, 1001, IoValue::HDSDI},
    {VidStd::S1080PSF24, "DTAPI_VIDSTD_1080PSF24", 1920, 540, 540, true, 24, 1, IoValue::HDSDI},
    {VidStd::S1080PSF25, "DTAPI_VIDSTD_1080PSF25", 1920, 540, 540, true, 25, 1, IoValue::HDSDI},
    {VidStd::S1080PSF29_97, "DTAPI_VIDSTD_1080PSF29_97", 1920, 540, 540, true, 30000, 1001, IoValue::HDSDI},
    {VidStd::S1080PSF30, "DTAPI_VIDSTD_1080PSF30", 1920, 540, 540, true, 30, 1, IoValue::HDSDI},
    {VidStd::S720P23_98, "DTAPI_VIDSTD_720P23_98", 1280, 720, 0, true, 24000, 1001, IoValue::HDSDI},
    {VidStd::S720P24, "DTAPI_VIDSTD_720P24", 1280, 720, 0, true, 24, 1, IoValue::HDSDI},
    {VidStd::S720P25, "DTAPI_VIDSTD_720P25", 1280, 720, 0, true, 25, 1, IoValue::HDSDI},
    {VidStd::S720P29_97, "DTAPI_VIDSTD_720P29_97", 1280, 720, 0, true, 30000, 1001, IoValue::HDSDI},
    {VidStd::S720P30, "DTAPI_VIDSTD_720P30", 1280, 720, 0, true, 30, 1, IoValue::HDSDI},
    {VidStd::S720P50, "DTAPI_VIDSTD_720P50", 1280, 720, 0, true, 50, 1, IoValue::HDSDI},
    {VidStd::S720P59_94, "DTAPI_VIDSTD_720P59_94", 1280, 720, 0, true, 60000, 1001, IoValue::HDSDI},
    {VidStd::S720P60, "DTAPI_VIDSTD_720P60", 1280, 720, 0, true, 60, 1, IoValue::HDSDI},
    {VidStd::S525I59_94, "DTAPI_VIDSTD_525I59_94", 720, 243, 244, false, 30000, 1001, IoValue::SDI},
    {VidStd::S625I50, "DTAPI_VIDSTD_625I50", 720, 288, 288, false, 25, 1, IoValue::SDI},
};
// clang-format on

int64_t floor_div(__int128 a, __int128 b) { return static_cast<int64_t>(a / b); }

}  // namespace

// A linear scan of the table. The pointer refers to static storage, so it stays valid for the
// whole run and must not be freed. An unknown number gives null, which callers turn into
// INVALID_VIDSTD, false or a fallback name.
const SdiStandard* sdi_standard(int vidstd) {
  for (const SdiStandard& s : kStandards)
    if (s.vidstd == vidstd)
      return &s;
  return nullptr;
}

// Accepts -1 to 3 inclusive; -1 is what the DtVideoStandard overload of DtapiVidStd2IoStd passes
// when it has no link standard to give.
bool sdi_link_std_ok(int link_std) { return link_std >= -1 && link_std <= 3; }

int sdi_line_size(int width, int pixel_format) {
  switch (pixel_format) {
    case DT_PXFMT_UYVY422: return 2 * width;
    // V210 rows are padded to whole groups of 48 pixels: 96 components, three to a 4-byte word,
    // make 128 bytes. Width 1920 gives 40 groups or 5120 bytes; width 1280 rounds up to 27 groups
    // or 3456 bytes.
    case DT_PXFMT_V210: return (width + 47) / 48 * 128;
    // Zero marks an unsupported pixel format; InitEx relies on this to reject one.
    default: return 0;
  }
}

// Rounds up to the next multiple of kPitchAlign: 1440 becomes 1536, while 3840 is already a
// multiple and stays.
int sdi_pitch(int line_size) { return (line_size + kPitchAlign - 1) / kPitchAlign * kPitchAlign; }

// Counts the samples that precede frame n, with frames numbered from 1, so frame 1 starts at
// sample 0. Rounding the running total rather than each frame keeps the error below one sample
// however long the signal runs. At 30000/1001, frames 2, 3 and 4 start at samples 1601, 3203 and
// 4804.
int64_t sdi_audio_before(const SdiStandard& s, int64_t n) {
  return floor_div(static_cast<__int128>(kAudioRate) * s.den * (n - 1), s.num);
}

// The difference of two running totals, so consecutive frames neither overlap nor leave a gap. At
// 30000/1001 the counts go 1601, 1602, 1601, 1602, 1602 and then repeat, 8008 samples in five
// frames.
int sdi_audio_samples(const SdiStandard& s, int64_t n) {
  return static_cast<int>(sdi_audio_before(s, n + 1) - sdi_audio_before(s, n));
}

// Rounds the samples per frame up, giving a bound for buffers that must take any frame: 1601.6 at
// 30000/1001 becomes 1602, and 25 fps gives exactly 1920.
int sdi_max_audio_samples(const SdiStandard& s) {
  return static_cast<int>((static_cast<int64_t>(kAudioRate) * s.den + s.num - 1) / s.num);
}

// Computed from the start each time, so rounding does not add up over the ticks. The product needs
// 128 bits: with den 1001 it would pass the 64-bit range after about 9.2 million frames. At 25
// fps, tick 2 falls 80,000,000 ns after the start.
int64_t sdi_tick_time(const SdiStandard& s, int64_t start_ns, int64_t n) {
  return start_ns + floor_div(static_cast<__int128>(n) * 1000000000 * s.den, s.num);
}

// Counts the whole frame periods elapsed since start_ns. At 25 fps, 79,999,999 ns gives 1 and
// 80,000,000 ns gives 2.
int64_t sdi_ticks_due(const SdiStandard& s, int64_t start_ns, int64_t now_ns) {
  // A time at or before the start counts as zero ticks, never as a negative number.
  if (now_ns <= start_ns)
    return 0;
  return floor_div(static_cast<__int128>(now_ns - start_ns) * s.num, static_cast<__int128>(1000000000) * s.den);
}

// Both formats carry the same sequence of components (Cb Y Cr Y ...): UYVY one byte each, V210
// three 10-bit components per little-endian 32-bit word.
void sdi_convert_line(const uint8_t* src, int src_format, uint8_t* dst, int dst_format, int width) {
  const int comps = 2 * width;
  // Equal formats copy the full line, V210 padding included. The buffers must not overlap, as
  // memcpy requires.
  if (src_format == dst_format) {
    std::memcpy(dst, src, static_cast<size_t>(sdi_line_size(width, src_format)));
    return;
  }
  if (src_format == DT_PXFMT_UYVY422) {
    const int size = sdi_line_size(width, DT_PXFMT_V210);
    // The loop ORs components into the words, so they must start at zero. This also leaves the
    // padding after the last component zero, and dst must have room for all of it.
    std::memset(dst, 0, static_cast<size_t>(size));
    for (int i = 0; i < comps; ++i) {
      uint32_t word = 0;
      // Going through memcpy lets dst have any alignment. The word is read in host byte order, so
      // the layout is right on a little-endian host.
      std::memcpy(&word, dst + 4 * (i / 3), 4);
      // Widens 8 bits to 10 by shifting left two, then moves the component to bit 0, 10 or 20 of
      // its word. Component 4 with value 0x80 becomes 0x200 at bit 10 of the second word.
      word |= static_cast<uint32_t>(src[i]) << 2 << (10 * (i % 3));
      std::memcpy(dst + 4 * (i / 3), &word, 4);
    }
    return;
  }
  // Reached for every other pair of formats, and treats src as V210 and dst as UYVY without a
  // check, so callers must pass only these two.
  for (int i = 0; i < comps; ++i) {
    uint32_t word = 0;
    std::memcpy(&word, src + 4 * (i / 3), 4);
    // Drops the two low bits without rounding: 0x203 becomes 0x80. A line taken from UYVY to V210
    // and back is therefore unchanged.
    dst[i] = static_cast<uint8_t>((word >> (10 * (i % 3)) & 0x3FF) >> 2);
  }
}

// Builds frame n purely from the standard and the number, so a test can recompute any expected
// value with the Signal functions below. Numbering starts at 1, as sdi_audio_before expects. The
// result is const because several holders may share it.
std::shared_ptr<const dtrig::SdiFrame> sdi_generate(const SdiStandard& s, int64_t n) {
  auto f = std::make_shared<dtrig::SdiFrame>();
  f->number = n;
  f->vidstd = s.vidstd;
  f->pixel_format = DT_PXFMT_UYVY422;
  f->line_size = sdi_line_size(s.width, DT_PXFMT_UYVY422);
  const int lines[2] = {s.field1, s.field2};
  for (int field = 0; field < (s.interlaced() ? 2 : 1); ++field) {
    // The reference is used only within this pass; the next emplace_back may move the strings.
    std::string& pic = f->fields.emplace_back(static_cast<size_t>(lines[field]) * f->line_size, '\0');
    for (int l = 0; l < lines[field]; ++l)
      for (int b = 0; b < f->line_size; ++b)
        pic[static_cast<size_t>(l) * f->line_size + b] = static_cast<char>(dtrig::SignalPixel(n, field, l, b));
  }

  f->audio_valid = true;
  const int samples = sdi_audio_samples(s, n);
  // Samples are numbered across the whole signal, not per frame, so the audio runs on unbroken: at
  // 30000/1001, frame 2 starts at sample 1601.
  const int64_t first = sdi_audio_before(s, n);
  f->audio.resize(dtrig::kMaxAudioChannels);
  for (int c = 0; c < dtrig::kMaxAudioChannels; ++c) {
    dtrig::SdiAudio& a = f->audio[static_cast<size_t>(c)];
    a.carried = true;
    a.capacity = samples;
    a.samples.resize(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i)
      a.samples[static_cast<size_t>(i)] = dtrig::SignalSample(c, first + i);
    a.status.bytes[0] = 0x41;  // professional, 48 kHz
  }
  for (int i = 0; i < dtrig::kMaxAudioServices; ++i) {
    DtMxAudioService& svc = f->services.emplace_back();
    svc.enable = true;
    // Each service takes two neighbouring channels: service 0 has 0 and 1, service 1 has 2 and 3.
    svc.channels = {2 * i, 2 * i + 1};
    svc.service_type = AudioServiceType::STEREO;
  }

  const int stream = s.hd ? 10 : -1;
  struct Packet {
    int did, sdid, line, words;
    int64_t seed;
  };
  // The second packet shares its DID and SDID with the first, and the seed n + 100 keeps their
  // words apart: in frame 1 they start at 17 and 117. SDID does not enter SignalWord, so the last
  // packet repeats the first three words of the one before it. The list is not sorted by line.
  for (const Packet& p : {Packet{0x41, 0x07, 12, 10, n}, Packet{0x41, 0x07, 13, 4, n + 100},
                          Packet{0x61, 0x01, 9, 12, n}, Packet{0x61, 0x02, 11, 3, n}}) {
    dtrig::SdiAnc& a = f->anc.emplace_back();
    a.did = p.did;
    a.sdid = p.sdid;
    a.line = p.line;
    a.area = AncArea::VANC;
    a.stream = stream;
    for (int i = 0; i < p.words; ++i)
      a.words.push_back(dtrig::SignalWord(p.did, p.seed, i));
  }

  if (s.vidstd == VidStd::S625I50) {
    f->teletext_valid = true;
    // One line in each field of the 625-line frame.
    for (int line : {7, 320}) {
      DtMxTeletextPacket& t = f->teletext.emplace_back();
      t.line = line;
      for (int i = 0; i < 42; ++i)
        t.data[i] = dtrig::SignalTeletext(line, n, i);
    }
  }
  return f;
}

}  // namespace dtkit

namespace dtrig {

uint8_t SignalPixel(int64_t n, int field, int line, int byte) {
  return static_cast<uint8_t>((byte + 3 * line + 5 * field + 7 * n) & 0xFF);
}
// Puts the channel in bits 24 to 27 and the low 20 bits of the sample number in bits 4 to 23, so a
// swapped channel or a lost sample shows in the value. Channel 1, sample 5 gives 0x1000050. The
// number wraps after 1,048,576 samples, about 22 seconds at 48 kHz.
int32_t SignalSample(int channel, int64_t sample) {
  return static_cast<int32_t>(((channel & 0xF) << 20 | (sample & 0xFFFFF)) << 4);
}
// Consecutive words count up by one within 10 bits. DID 0x41 in frame 1 starts at (1040 + 1) &
// 0x3FF = 17.
uint16_t SignalWord(int did, int64_t n, int i) { return static_cast<uint16_t>((did * 16 + n + i) & 0x3FF); }
uint8_t SignalTeletext(int line, int64_t n, int i) { return static_cast<uint8_t>((line + n + i) & 0xFF); }

}  // namespace dtrig

namespace Dtapi {

// Never returns null, so the result can go straight into a log line; the string is static and must
// not be freed.
const char* DtapiVidStd2Str(int vidstd) {
  const dtkit::SdiStandard* s = dtkit::sdi_standard(vidstd);
  return s != nullptr ? s->name : "DTAPI_VIDSTD_UNKNOWN";
}

// Only vidstd is passed on; the variant has no effect here, whereas InitEx rejects a nonzero one.
DtResult DtapiVidStd2IoStd(DtVideoStandard standard, int& value, int& subvalue) {
  return DtapiVidStd2IoStd(standard.vidstd, -1, value, subvalue);
}

// Checks the video standard before the link standard and writes the outputs only when both pass.
// The link standard does not influence the result. VidStd::S1080I50, for example, yields
// IoValue::HDSDI with the standard itself as subvalue.
DtResult DtapiVidStd2IoStd(int vidstd, int link_std, int& value, int& subvalue) {
  return dtkit::call("DtapiVidStd2IoStd", 0, 0, [&]() -> DtResult {
    const dtkit::SdiStandard* s = dtkit::sdi_standard(vidstd);
    if (s == nullptr)
      return Code::INVALID_VIDSTD;
    if (!dtkit::sdi_link_std_ok(link_std))
      return Code::INVALID_LINKSTD;
    value = s->iostd;
    subvalue = s->vidstd;
    return Code::OK;
  });
}

DtResult DtapiGetVidStdInfo(int vidstd, int link_std, DtVidStdInfo& info) {
  return dtkit::call("DtapiGetVidStdInfo", 0, 0, [&]() -> DtResult {
    const dtkit::SdiStandard* s = dtkit::sdi_standard(vidstd);
    if (s == nullptr)
      return Code::INVALID_VIDSTD;
    if (!dtkit::sdi_link_std_ok(link_std))
      return Code::INVALID_LINKSTD;
    info.vidstd = vidstd;
    info.link_std = link_std;
    info.width = s->width;
    info.height = s->height();
    info.field1_lines = s->field1;
    info.field2_lines = s->field2;
    info.interlaced = s->interlaced();
    info.hd = s->hd;
    // The exact fraction, counted in frames even for interlaced standards: 1080I50 gives 25/1. The
    // fps below is only its nearest double, such as 29.97003 for 30000/1001.
    info.frame_rate = {s->num, s->den};
    info.fps = static_cast<double>(s->num) / s->den;
    return Code::OK;
  });
}

// All checks come before the first assignment, so a false return leaves the object as it was. The
// line size for width 1 serves only as a test that the format is supported.
bool DtMxVideoProps::InitEx(DtVideoStandard std_in, DtMxPixelFormat format) {
  const dtkit::SdiStandard* s = dtkit::sdi_standard(std_in.vidstd);
  if (s == nullptr || std_in.variant != 0 || dtkit::sdi_line_size(1, format) == 0)
    return false;
  interlaced = s->interlaced();
  sd = !s->hd;
  width = s->width;
  height = s->height();
  fps = {s->num, s->den};
  pixel_format = format;
  standard = std_in;
  return true;
}

}  // namespace Dtapi
