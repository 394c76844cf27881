// The logo loader on arbitrary bytes. Input: target width and height (1 byte each, 0 keeps the
// picture's size), the aspect (2 signed bytes), then the PNG file.
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "png_loader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4)
    return 0;
  ImageRequest request;
  request.width = data[0];
  request.height = data[1];
  request.sar = AVRational{static_cast<int8_t>(data[2]), static_cast<int8_t>(data[3])};
  data += 4;
  size -= 4;

  const LoadedImage image = load_png_image(data, size, request);
  if (const AVFrame* picture = image.picture.get()) {
    if (picture->format != AV_PIX_FMT_RGBA || picture->width <= 0 || picture->height <= 0)
      std::abort();
    if (image_source_args(image, AVRational{1, 25}).empty())
      std::abort();
    // Touch the last row in full: the picture holds what it claims.
    const uint8_t* row = picture->data[0] + static_cast<ptrdiff_t>(picture->height - 1) * picture->linesize[0];
    volatile uint8_t sum = 0;
    for (int x = 0; x < 4 * picture->width; ++x)
      sum = static_cast<uint8_t>(sum + row[x]);
  } else if (image.error >= 0) {
    std::abort();  // a failure always says why
  }
  return 0;
}
