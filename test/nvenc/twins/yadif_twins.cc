// CPU twins of FFmpeg's CUDA yadif kernels (libavfilter's yadif_cuda), written from the yadif
// algorithm, so Debian's ffmpeg and module nvenc can deinterlace on the CUDA stand-in. Each
// thread makes one output sample (one sample pair for the two-channel kernels): lines of the
// kept field are copied; a line of the other field is predicted spatially from the lines above
// and below (the best of five edge directions) and clamped by a temporal check against the
// neighbouring pictures. Texture fetches clamp to the edge, as the kernels' textures do.
#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include "twin_prelude.h"

namespace {

// One sample of the plane at (x, y) through a texture (component c of a two-channel texel).
template <class Texel, class Sample>
struct Plane {
  cudaTextureObject_t tex;
  int c;
  int at(int x, int y) const {
    const Texel t = tex2D<Texel>(tex, static_cast<float>(x), static_cast<float>(y));
    if constexpr (std::is_same_v<Texel, Sample>)
      return static_cast<int>(t);
    else
      return static_cast<int>(c == 0 ? t.x : t.y);
  }
};

// Average of the two lines around (x, y) along the direction that matches best: straight down,
// or leaning one or two samples either way, a lean kept only while it keeps improving.
template <class P>
int spatial(const P& cur, int x, int y) {
  auto up = [&](int dx) { return cur.at(x + dx, y - 1); };
  auto down = [&](int dx) { return cur.at(x + dx, y + 1); };
  auto cost = [&](int lean) {
    return std::abs(up(lean - 1) - down(-lean - 1)) + std::abs(up(lean) - down(-lean)) +
           std::abs(up(lean + 1) - down(-lean + 1));
  };
  int best = cost(0);
  int pred = (up(0) + down(0)) / 2;
  for (int sign : {-1, 1}) {
    for (int lean = sign; std::abs(lean) <= 2; lean += sign) {
      const int c = cost(lean);
      if (c >= best)
        break;
      best = c;
      pred = (up(lean) + down(-lean)) / 2;
    }
  }
  return pred;
}

template <class P>
int predict(const P& prev, const P& cur, const P& next, int x, int y, int parity, int tff, bool skip_spatial_check) {
  int pred = spatial(cur, x, y);
  // The field being rebuilt lies between prev and cur, or between cur and next.
  const bool second_field = !(parity ^ tff);
  const P& before = second_field ? cur : prev;
  const P& after = second_field ? next : cur;
  const int above = cur.at(x, y - 1), below = cur.at(x, y + 1);
  const int mid = (before.at(x, y) + after.at(x, y)) / 2;
  const int above2 = (before.at(x, y - 2) + after.at(x, y - 2)) / 2;
  const int below2 = (before.at(x, y + 2) + after.at(x, y + 2)) / 2;
  int diff = std::max({std::abs(before.at(x, y) - after.at(x, y)),
                       (std::abs(prev.at(x, y - 1) - above) + std::abs(prev.at(x, y + 1) - below)) / 2,
                       (std::abs(next.at(x, y - 1) - above) + std::abs(next.at(x, y + 1) - below)) / 2});
  if (!skip_spatial_check) {
    const int hi = std::max({mid - below, mid - above, std::min(above2 - above, below2 - below)});
    const int lo = std::min({mid - below, mid - above, std::max(above2 - above, below2 - below)});
    diff = std::max({diff, lo, -hi});
  }
  return std::clamp(pred, mid - diff, mid + diff);
}

template <class Texel, class Sample, int kChannels>
void yadif(Texel* dst, cudaTextureObject_t prev, cudaTextureObject_t cur, cudaTextureObject_t next, int dst_width,
           int dst_height, int dst_pitch, int, int, int parity, int tff, bool skip_spatial_check) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= dst_width || y >= dst_height)
    return;
  Texel out{};
  for (int c = 0; c < kChannels; ++c) {
    const Plane<Texel, Sample> p{prev, c}, q{cur, c}, n{next, c};
    const int v = y % 2 == parity ? q.at(x, y) : predict(p, q, n, x, y, parity, tff, skip_spatial_check);
    if constexpr (kChannels == 1)
      out = static_cast<Texel>(v);
    else
      (c == 0 ? out.x : out.y) = static_cast<Sample>(v);
  }
  st(dst + static_cast<ptrdiff_t>(y) * dst_pitch + x, out);
}

}  // namespace

extern "C" {
void yadif_uchar(unsigned char* dst, cudaTextureObject_t prev, cudaTextureObject_t cur, cudaTextureObject_t next,
                 int dst_width, int dst_height, int dst_pitch, int src_width, int src_height, int parity, int tff,
                 bool skip_spatial_check) {
  yadif<unsigned char, unsigned char, 1>(dst, prev, cur, next, dst_width, dst_height, dst_pitch, src_width,
                                         src_height, parity, tff, skip_spatial_check);
}
void yadif_ushort(unsigned short* dst, cudaTextureObject_t prev, cudaTextureObject_t cur, cudaTextureObject_t next,
                  int dst_width, int dst_height, int dst_pitch, int src_width, int src_height, int parity, int tff,
                  bool skip_spatial_check) {
  yadif<unsigned short, unsigned short, 1>(dst, prev, cur, next, dst_width, dst_height, dst_pitch, src_width,
                                           src_height, parity, tff, skip_spatial_check);
}
void yadif_uchar2(uchar2* dst, cudaTextureObject_t prev, cudaTextureObject_t cur, cudaTextureObject_t next,
                  int dst_width, int dst_height, int dst_pitch, int src_width, int src_height, int parity, int tff,
                  bool skip_spatial_check) {
  yadif<uchar2, unsigned char, 2>(dst, prev, cur, next, dst_width, dst_height, dst_pitch, src_width, src_height,
                                  parity, tff, skip_spatial_check);
}
void yadif_ushort2(ushort2* dst, cudaTextureObject_t prev, cudaTextureObject_t cur, cudaTextureObject_t next,
                   int dst_width, int dst_height, int dst_pitch, int src_width, int src_height, int parity, int tff,
                   bool skip_spatial_check) {
  yadif<ushort2, unsigned short, 2>(dst, prev, cur, next, dst_width, dst_height, dst_pitch, src_width, src_height,
                                    parity, tff, skip_spatial_check);
}
}

TC_TWIN(yadif_uchar);
TC_TWIN(yadif_ushort);
TC_TWIN(yadif_uchar2);
TC_TWIN(yadif_ushort2);
