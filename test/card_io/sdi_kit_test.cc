// The stand-in's SDI side on its own, where the card libraries cannot show it: line formats,
// the checks that expose faults of a frame callback, and the scheduler's own rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "dtapi_rig.h"
#include "sdi_kit.h"
#include "sdi_rig.h"

using namespace Dtapi;

namespace {

constexpr int64_t kPalPeriodNs = 40000000;

TEST(SdiLines, UyvyAndV210CarryTheSameComponents) {
  const int width = 100;  // not a multiple of 48: the V210 line ends in padding
  std::vector<uint8_t> uyvy(static_cast<size_t>(dtkit::sdi_line_size(width, DT_PXFMT_UYVY422)));
  for (size_t i = 0; i < uyvy.size(); ++i)
    uyvy[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<uint8_t> v210(static_cast<size_t>(dtkit::sdi_line_size(width, DT_PXFMT_V210)), 0xEE);
  ASSERT_EQ(v210.size(), 3u * 128);
  dtkit::sdi_convert_line(uyvy.data(), DT_PXFMT_UYVY422, v210.data(), DT_PXFMT_V210, width);
  uint32_t word = 0;
  std::memcpy(&word, v210.data(), 4);
  EXPECT_EQ(word, uint32_t{uyvy[0]} << 2 | uint32_t{uyvy[1]} << 12 | uint32_t{uyvy[2]} << 22);
  EXPECT_EQ(v210.back(), 0);  // padding cleared
  std::vector<uint8_t> back(uyvy.size());
  dtkit::sdi_convert_line(v210.data(), DT_PXFMT_V210, back.data(), DT_PXFMT_UYVY422, width);
  EXPECT_EQ(back, uyvy);
}

TEST(SdiLines, AudioCadenceAddsUpToTheRate) {
  const dtkit::SdiStandard& ntsc = *dtkit::sdi_standard(VidStd::S525I59_94);
  int total = 0;
  for (int n = 1; n <= 5; ++n) {
    const int s = dtkit::sdi_audio_samples(ntsc, n);
    EXPECT_TRUE(s == 1601 || s == 1602) << s;
    total += s;
  }
  EXPECT_EQ(total, 8008);  // five frames at 30000/1001 hold exactly 8008 samples
  EXPECT_EQ(dtkit::sdi_max_audio_samples(ntsc), 1602);
}

// An output row on the manual clock whose callback a test writes.
class SdiRow : public ::testing::Test {
 protected:
  void SetUp() override {
    dtrig::UseManualClock();
    dtrig::ClearFaults();
    dtrig::ResetSdi();
    ASSERT_TRUE(dtrig::LoadRig("card 9 2172\nport 1 sdi-io\nport 2 sdi-io\n"));
    ASSERT_EQ(dev.AttachToSerial(9), Code::OK);
  }
  void TearDown() override { dtrig::UseRealClock(); }

  void start(int vidstd, DtMxCbFunc cb, void* opaque) {
    DtIoConfig io[] = {{1, IoGroup::IODIR, IoValue::OUTPUT, IoValue::OUTPUT}};
    ASSERT_EQ(dev.SetIoConfig(io, 1), Code::OK);
    int value = 0, sub = 0;
    ASSERT_EQ(DtapiVidStd2IoStd(vidstd, -1, value, sub), Code::OK);
    ASSERT_EQ(dev.SetIoConfig(1, IoGroup::IOSTD, value, sub), Code::OK);
    DtMxPort port(vidstd, -1);
    ASSERT_EQ(port.AddPhysicalPort(&dev, 1), Code::OK);
    process = std::make_unique<DtMxProcess>();
    ASSERT_EQ(process->AttachRowToOutput(0, port), Code::OK);
    DtMxRowConfig cfg;
    cfg.enable = cfg.video.enable = cfg.audio.enable = cfg.aux.enable = true;
    cfg.aux.config.insert_vanc = true;
    cfg.audio.channels = {{0}, {1}};
    ASSERT_EQ(process->SetRowConfig(0, cfg), Code::OK);
    ASSERT_EQ(process->AddMatrixCbFunc(cb, opaque), Code::OK);
    ASSERT_EQ(process->Start(), Code::OK);
  }

  // Runs `n` ticks and waits until each frame was published.
  void ticks(int n) {
    const int64_t before = dtrig::OutputStats(9, 1).published;
    for (int i = 1; i <= n; ++i) {
      dtrig::AdvanceClock(kPalPeriodNs);
      ASSERT_TRUE(dtrig::WaitPublished(9, 1, before + i, 5000));
    }
  }

  DtDevice dev;
  std::unique_ptr<DtMxProcess> process;
};

// A callback that lists its service's channels without clearing what the last frame left.
void append_services(DtMxData* data, void*) {
  DtMxAudioService& s = data->rows[0].frames[0]->audio.services[0];
  s.enable = true;
  s.channels.push_back(0);
  s.channels.push_back(1);
}

TEST_F(SdiRow, ServiceListsLeftFromTheLastFrameCountAsFaults) {
  start(VidStd::S625I50, append_services, nullptr);
  ticks(3);
  const dtrig::SdiOutputStats stats = dtrig::OutputStats(9, 1);
  EXPECT_EQ(stats.published, 3);
  EXPECT_EQ(stats.service_faults, 2);  // the first frame started with empty lists
}

struct AncResults {
  std::vector<DtResult> codes;
};

void add_on_streams(DtMxData* data, void* opaque) {
  auto* out = static_cast<AncResults*>(opaque);
  DtMxFrame& f = *data->rows[0].frames[0];
  uint16_t words[2] = {0x101, 0x102};
  DtMxAncPacket p;
  p.did = 0x41;
  p.sdid = 0x07;
  p.words = words;
  p.num_words = 2;
  for (int stream : {-1, 10, 0})
    out->codes.push_back(f.AncAddPacket(p, AncArea::VANC, stream, -1));
  out->codes.push_back(f.AncAddPacket(p, 1, -1, -1));
}

TEST_F(SdiRow, PacketsTakeTheirStandardsStreamOnly) {
  for (auto [vidstd, expected] :
       {std::pair{VidStd::S625I50, std::vector<DtResult>{Code::OK, Code::INVALID_STREAM, Code::INVALID_STREAM,
                                                         Code::INVALID_ARG}},
        std::pair{VidStd::S1080I50, std::vector<DtResult>{Code::INVALID_STREAM, Code::OK, Code::INVALID_STREAM,
                                                          Code::INVALID_ARG}}}) {
    SCOPED_TRACE(vidstd);
    AncResults results;
    start(vidstd, add_on_streams, &results);
    ticks(1);
    process.reset();
    EXPECT_EQ(results.codes, expected);
  }
}

struct SelfStop {
  std::unique_ptr<DtMxProcess>* process = nullptr;
  std::atomic<DtResult> code{0};
};

void stop_from_callback(DtMxData*, void* opaque) {
  auto* s = static_cast<SelfStop*>(opaque);
  s->code = (*s->process)->Stop();
}

TEST_F(SdiRow, TheCallbackCannotStopItsOwnScheduler) {
  SelfStop s;
  s.process = &process;
  start(VidStd::S625I50, stop_from_callback, &s);
  ticks(1);
  EXPECT_EQ(s.code, Code::INVALID_MODE);
  EXPECT_TRUE(process->IsStarted());
  EXPECT_EQ(process->Stop(), Code::OK);
  EXPECT_EQ(process->Stop(), Code::NOT_STARTED);
}

}  // namespace
