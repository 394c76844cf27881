// Test control of the stand-in's SDI matrix: what outputs published, signals on inputs, frame
// statuses, and how rows are set up. Only test code includes this; the product never configures
// the kit. The fixed formats below are the stand-in's, documented so tests can build and check
// frames byte for byte:
//
//   - Geometry per standard (DtapiGetVidStdInfo): 625i50 720 x (288 + 288); 525i59.94
//     720 x (243 + 244), the one standard whose fields differ (field 2 has the extra line);
//     1080i and 1080psf 1920 x (540 + 540); 720p 1280 x 720; 1080p 1920 x 1080; 2160p
//     3840 x 2160.
//   - Lines: UYVY 2 x width bytes; V210 ceil(width / 48) x 128 bytes. A plane's pitch is the
//     line size rounded up to 256 bytes, so for 720-wide pictures it is larger than the line.
//   - Audio: kMaxAudioChannels channels and kMaxAudioServices services per frame; 4-byte
//     samples with 24 bits in bits 4..27 at 48 kHz; a frame holds 48000 / fps samples,
//     fractional rates following the usual cadence (1602/1601 at 29.97, 801/800 at 59.94).
//   - Ancillary packets: area VANC only; SD standards take stream -1, HD stream 10, anything
//     else answers INVALID_STREAM.
//   - Output frame records are reused from tick to tick: pictures, audio, packets and teletext
//     are emptied, but the audio services' channel lists are left as the last callback left
//     them. A published frame whose enabled service lists a channel twice counts as a service
//     fault.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dtapi.h"

namespace dtrig {

inline constexpr int kMaxAudioChannels = Dtapi::DtMxAudioData::kMaxChannels;
inline constexpr int kMaxAudioServices = Dtapi::DtMxAudioData::kMaxServices;

struct SdiAudio {
  bool carried = false;          // the row carries this channel
  int capacity = 0;              // samples of this frame
  std::vector<int32_t> samples;  // the valid samples
  Dtapi::DtMxAudioChannelStatus status;
};

struct SdiAnc {
  int did = 0;
  int sdid = 0;
  int line = 0;
  int line_pos = 0;
  int area = 0;
  int stream = 0;
  int checksum = 0;
  std::vector<uint16_t> words;
};

// One frame on an SDI link: what an output row published after its callback, or what the
// signal generator makes.
struct SdiFrame {
  int64_t number = 0;  // the row's tick, 1 for the first after Start
  int vidstd = Dtapi::VidStd::NONE;
  int pixel_format = Dtapi::DT_PXFMT_UYVY422;
  int line_size = 0;
  std::vector<std::string> fields;  // field 1 (and field 2): lines of line_size bytes
  bool audio_valid = false;
  std::vector<SdiAudio> audio;  // per kit channel
  std::vector<Dtapi::DtMxAudioService> services;
  std::vector<SdiAnc> anc;
  bool teletext_valid = false;
  std::vector<Dtapi::DtMxTeletextPacket> teletext;
};

// ---- Outputs ------------------------------------------------------------------------------
// Keeps the latest `depth` frames an output port publishes (0, the default: none).
void KeepSdiFrames(int64_t serial, int port, size_t depth);
std::vector<SdiFrame> TakeSdiFrames(int64_t serial, int port);

struct SdiOutputStats {
  int64_t published = 0;
  int64_t service_faults = 0;  // frames whose services listed a channel more than once
};
SdiOutputStats OutputStats(int64_t serial, int port);
// Waits until an output port has published `count` frames in all; false after `timeout_ms`.
bool WaitPublished(int64_t serial, int port, int64_t count, int timeout_ms);

// Forgets what tests set or read on every port (kept frames, counters, signals, injected
// statuses); rows and links of live processes stay.
void ResetSdi();

// ---- Inputs -------------------------------------------------------------------------------
// An input shows the frames of the output looped into it while that output's scheduler runs
// (after waiting for the output's frame of the same tick), else the signal generator's, else
// no signal (FrameStatus::NO_SIGNAL). A signal of another standard than the row's gives
// WRONG_VIDSTD frames. Standard detection follows the same source.
//
// The signal generator (VidStd::NONE turns it off; the rig setting signal=<vidstd> sets it
// too) makes, for tick n of a row:
//   - pictures of SignalPixel bytes in UYVY (converted when the row asks for V210);
//   - every channel carried, SignalSample values, services of channel pairs (1-2, 3-4, ...);
//   - two SCTE-104 packets (0x41/0x07: line 12 with 10 words SignalWord(0x41, n, i), then
//     line 13 with 4 words SignalWord(0x41, n + 100, i)), EIA-708B (0x61/0x01, line 9, 12
//     words) and EIA-608 (0x61/0x02, line 11, 3 words) packets, words SignalWord(did, n, i);
//   - for 625i50, teletext packets on frame lines 7 and 320 with SignalTeletext data.
void SetSignal(int64_t serial, int port, int vidstd);
uint8_t SignalPixel(int64_t n, int field, int line, int byte);
int32_t SignalSample(int channel, int64_t sample);  // channel 0-based, sample count from Start
uint16_t SignalWord(int did, int64_t n, int i);
uint8_t SignalTeletext(int line, int64_t n, int i);
// The next `count` ticks of an input row carry `status` and no data.
void InjectFrameStatus(int64_t serial, int port, int status, int count);

// ---- Rows ---------------------------------------------------------------------------------
// The matrix row that holds a port, as the kit sees it.
struct SdiRowView {
  bool attached = false;
  bool output = false;
  int vidstd = Dtapi::VidStd::NONE;
  int link_std = -1;
  int pixel_offset = 0;
  bool configured = false;
  Dtapi::DtMxRowConfig config;
  int callbacks = 0;
  int delay_frames = 0;
  bool started = false;
};
SdiRowView InspectRow(int64_t serial, int port);

}  // namespace dtrig
