// Loads a PNG held in memory (a host binary) into an RGBA picture for the logo overlays, and
// describes it as the argument text of a libavfilter buffer source.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

#include "av_ptr.h"

inline constexpr size_t kImageArgsCapacity = 1024;

// In-memory reader behind the custom I/O context; lives for one load.
struct ImageBinReader {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
};

// Copies up to `len` bytes from the position; AVERROR_EOF at or past the end.
int load_image_bin_read(void* reader, uint8_t* dst, int len);
// SEEK_SET, SEEK_CUR, SEEK_END and AVSEEK_SIZE; any other mode, or a negative position,
// is refused with AVERROR(EINVAL) and leaves the position as it was.
int64_t load_image_bin_seek(void* reader, int64_t offset, int whence);

// Decodes the PNG and gives the picture: the decoded frame itself when it is RGBA already, no
// target size is asked and the aspect is square; otherwise RGBA at the target size (both above
// 0) or the picture's own size, one side shrunk by the aspect `sar` (a term of 0 or below counts
// as 1/1). With `args` and `time_base` given, writes the buffer-source text
// "video_size=WxH:pix_fmt=F:time_base=N/D:pixel_aspect=N/D" into args[args_size].
// Null on failure, with *result holding the last libav code (or -22, -12, -1).
AvFramePtr ff_load_image_bin(const uint8_t* png, size_t size, int target_width, int target_height, int* result,
                             AVRational sar, char* args, size_t args_size, const AVRational* time_base);
