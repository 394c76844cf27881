// Logo layers: a PNG made into an RGBA NvBuffer placed by two expressions, a logo buffer
// cropped and rescaled, a slot emptied. A slot owns its buffer; a buffer leaves a slot only
// after the GPU compositor's cache has dropped it.
#include "l4t2_logo.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/eval.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "atoms.h"
#include "av_ptr.h"
#include "cu_egl.h"
#include "l4t2_atoms.h"
#include "l4t2_errors.h"
#include "l4t2_handle.h"
#include "nif/mutex.h"
#include "nif/resource.h"
#include "png_loader.h"

namespace {

ERL_NIF_TERM fail(ErlNifEnv* env, const char* reason) {
  return enif_make_tuple2(env, atm_l4t2_error, enif_make_atom(env, reason));
}

l4t2_handle* get_handle(ErlNifEnv* env, ERL_NIF_TERM term) {
  return nif::get_resource<l4t2_handle>(env, term, l4t2_resource_type);
}

// The handle's slot named by `slot`, or null for any other atom.
int32_t* slot_of(l4t2_handle* h, ERL_NIF_TERM slot, const char** destroy_reason) {
  if (enif_is_identical(slot, atm_logo)) {
    *destroy_reason = "logo_destroy";
    return &h->logo_buffer;
  }
  if (enif_is_identical(slot, atm_alogo)) {
    *destroy_reason = "alogo_destroy";
    return &h->alogo_buffer;
  }
  return nullptr;
}

// An NvBuffer the call made and has not handed over yet.
struct OwnedBuffer {
  int fd = 0;
  ~OwnedBuffer() {
    if (fd != 0)
      NvBufferDestroy(fd);
  }
  int release() {
    const int f = fd;
    fd = 0;
    return f;
  }
};

// Creates a logo NvBuffer of w x h from packed RGBA rows; 0 and the failing step on failure.
int make_logo_buffer(const uint8_t* rgba, int w, int h, OwnedBuffer* out, bool* raw_failed) {
  NvBufferCreateParams p{};
  p.width = w;
  p.height = h;
  p.payloadType = NvBufferPayload_SurfArray;
  p.memsize = 0;
  p.layout = NvBufferLayout_BlockLinear;
  p.colorFormat = NvBufferColorFormat_ABGR32;
  p.nvbuf_tag = NvBufferTag_VIDEO_CONVERT;
  int fd = 0;
  *raw_failed = false;
  if (NvBufferCreateEx(&fd, &p) != 0)
    return -1;
  out->fd = fd;
  if (Raw2NvBuffer(const_cast<uint8_t*>(rgba), 0, static_cast<unsigned>(w), static_cast<unsigned>(h), fd) != 0) {
    *raw_failed = true;
    return -1;
  }
  return 0;
}

// Replaces the slot's buffer with `fd` (0 empties it). The old buffer is dropped from the
// compositor's cache first, all under the handle's output lock, under which the encoder's
// thread publishes and withdraws its compositor. False when the old buffer cannot be destroyed
// (it then stays in its slot).
bool replace_slot(l4t2_handle* h, int32_t* slot, int32_t fd) {
  nif::ScopedLock lock(h->output_lock);
  if (*slot != 0) {
    cu_egl_close_fd(static_cast<cu_egl_ctx*>(h->compositor_state), *slot);
    if (NvBufferDestroy(*slot) != 0)
      return false;
  }
  *slot = fd;
  return true;
}

struct ExprDeleter {
  void operator()(AVExpr* e) const { av_expr_free(e); }
};
using ExprPtr = std::unique_ptr<AVExpr, ExprDeleter>;

constexpr const char* kVarNames[] = {"main_w", "W", "main_h", "H", "overlay_w", "w", "overlay_h", "h", "x", "y",
                                     nullptr};

bool parse(const ErlNifBinary& text, ExprPtr* out) {
  const std::string s(reinterpret_cast<const char*>(text.data), text.size);
  AVExpr* e = nullptr;
  if (av_expr_parse(&e, s.c_str(), kVarNames, nullptr, nullptr, nullptr, nullptr, 0, nullptr) < 0)
    return false;
  out->reset(e);
  return true;
}

// Truncated toward zero into 32 bits, saturating; false for a value that is not a number.
bool to_position(double v, int64_t* out) {
  if (std::isnan(v))
    return false;
  const double t = std::trunc(v);
  if (t >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    *out = std::numeric_limits<int32_t>::max();
  else if (t <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    *out = std::numeric_limits<int32_t>::min();
  else
    *out = static_cast<int64_t>(t);
  return true;
}

}  // namespace

// set_logo0(Handle, Slot, SarNum, SarDen, MainW, MainH, Png, XExpr, YExpr)
ERL_NIF_TERM l4t2_logo_setup(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
  if (argc != 9)
    return enif_make_badarg(env);
  l4t2_handle* h = get_handle(env, argv[0]);
  if (h == nullptr)
    return fail(env, "arg_0_must_encoder");
  const char* destroy_reason = nullptr;
  // A buffer in no slot would belong to nobody.
  int32_t* slot = slot_of(h, argv[1], &destroy_reason);
  if (slot == nullptr)
    return fail(env, "arg_1_must_slot");
  int sar_num, sar_den, main_w, main_h;
  // The aspect divides the picture's size: 0 and below are refused.
  if (!enif_get_int(env, argv[2], &sar_num) || sar_num <= 0)
    return fail(env, "arg_2_must_int");
  if (!enif_get_int(env, argv[3], &sar_den) || sar_den <= 0)
    return fail(env, "arg_3_must_int");
  if (!enif_get_int(env, argv[4], &main_w))
    return fail(env, "arg_4_must_int");
  if (!enif_get_int(env, argv[5], &main_h))
    return fail(env, "arg_5_must_int");
  ErlNifBinary png, xexpr, yexpr;
  if (!enif_inspect_binary(env, argv[6], &png))
    return fail(env, "arg_6_must_bin");
  if (!enif_inspect_binary(env, argv[7], &xexpr))
    return fail(env, "arg_7_must_bin");
  if (!enif_inspect_binary(env, argv[8], &yexpr))
    return fail(env, "arg_8_must_bin");
  if (png.size == 0)
    return fail(env, "empty_logo_data");

  ImageRequest request;
  request.width = -1;
  request.height = -1;
  request.sar = AVRational{sar_num, sar_den};
  LoadedImage image = load_png_image(png.data, png.size, request);
  if (image.error < 0 || image.picture == nullptr)
    return fail(env, "logo_load_failed");
  const AVFrame* f = image.picture.get();
  if (f->format != AV_PIX_FMT_RGBA)
    return fail(env, "logo_must_rgba");
  const int w = f->width;
  const int ht = f->height;
  if (w < 1 || ht < 1)
    return fail(env, "bad_logo_size");
  const int size = av_image_get_buffer_size(AV_PIX_FMT_RGBA, w, ht, 1);
  std::unique_ptr<uint8_t, AvFreeDeleter> packed(size > 0 ? static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size)))
                                                          : nullptr);
  if (packed == nullptr)
    return fail(env, "logo_enomem");
  if (av_image_copy_to_buffer(packed.get(), size, f->data, f->linesize, AV_PIX_FMT_RGBA, w, ht, 1) < 0)
    return fail(env, "av_image_copy");
  image.picture.reset();

  OwnedBuffer buffer;
  bool raw_failed = false;
  if (make_logo_buffer(packed.get(), w, ht, &buffer, &raw_failed) != 0)
    return fail(env, raw_failed ? "Raw2NvBuffer" : "NvBufferCreateEx");
  packed.reset();

  ExprPtr ex, ey;
  if (!parse(xexpr, &ex))
    return fail(env, "av_expr_parse_x");
  if (!parse(yexpr, &ey))
    return fail(env, "av_expr_parse_y");
  const double values[] = {static_cast<double>(main_w), static_cast<double>(main_w), static_cast<double>(main_h),
                           static_cast<double>(main_h), static_cast<double>(w),      static_cast<double>(w),
                           static_cast<double>(ht),     static_cast<double>(ht),     0.0,
                           0.0};
  int64_t x, y;
  if (!to_position(av_expr_eval(ex.get(), values, nullptr), &x) ||
      !to_position(av_expr_eval(ey.get(), values, nullptr), &y))
    return fail(env, "bad_logo_offset");
  // In 64 bits: a position near the 32-bit limit plus the logo's size must not wrap.
  if (x > main_w || y > main_h || x + w < 1 || y + ht < 1)
    return fail(env, "bad_logo_offset");

  const int fd = buffer.fd;
  if (!replace_slot(h, slot, fd))
    return fail(env, destroy_reason);
  buffer.release();
  return enif_make_tuple6(env, atm_ok, enif_make_int(env, fd), enif_make_int64(env, x), enif_make_int64(env, y),
                          enif_make_int(env, w), enif_make_int(env, ht));
}

// scale_logo0(Handle, Fd, SrcRect, DstRect)
ERL_NIF_TERM l4t2_logo_scale(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
  if (argc != 4)
    return enif_make_badarg(env);
  l4t2_handle* h = get_handle(env, argv[0]);
  if (h == nullptr)
    return fail(env, "arg_0_must_encoder");
  int fd;
  if (!enif_get_int(env, argv[1], &fd) || fd == 0)
    return fail(env, "arg_1_must_fd");
  // Only a logo slot's own buffer: the call destroys the buffer it replaces.
  int32_t* slot = nullptr;
  const char* destroy_reason = nullptr;
  {
    nif::ScopedLock lock(h->output_lock);
    if (fd == h->logo_buffer) {
      slot = &h->logo_buffer;
      destroy_reason = "logo_destroy";
    } else if (fd == h->alogo_buffer) {
      slot = &h->alogo_buffer;
      destroy_reason = "alogo_destroy";
    }
  }
  if (slot == nullptr)
    return fail(env, "arg_1_must_fd");
  NvBufferRect src, dst;
  if (!l4t2_get_rect(env, argv[2], &src))
    return fail(env, "src_comp_rect");
  if (!l4t2_get_rect(env, argv[3], &dst))
    return fail(env, "dst_comp_rect");
  NvBufferParams params{};
  if (NvBufferGetParams(fd, &params) != 0)
    return fail(env, "logo_av_frame_get_buffer");
  const int lw = static_cast<int>(params.width[0]);
  const int lh = static_cast<int>(params.height[0]);
  const int dw = static_cast<int>(std::min<uint32_t>(dst.width, 16384));
  const int dh = static_cast<int>(std::min<uint32_t>(dst.height, 16384));

  AvFramePtr in(av_frame_alloc());
  AvFramePtr out(av_frame_alloc());
  if (in == nullptr || out == nullptr)
    return fail(env, "logo_av_frame_alloc");
  in->format = out->format = AV_PIX_FMT_RGBA;
  in->width = lw;
  in->height = lh;
  out->width = dw;
  out->height = dh;
  if (av_frame_get_buffer(in.get(), 1) < 0 || av_frame_get_buffer(out.get(), 1) < 0)
    return fail(env, "logo_av_frame_get_buffer");
  const int in_size = av_image_get_buffer_size(AV_PIX_FMT_RGBA, lw, lh, 1);
  const int out_size = av_image_get_buffer_size(AV_PIX_FMT_RGBA, dw, dh, 1);
  std::unique_ptr<uint8_t, AvFreeDeleter> in_buf(in_size > 0 ? static_cast<uint8_t*>(av_malloc(static_cast<size_t>(in_size))) : nullptr);
  std::unique_ptr<uint8_t, AvFreeDeleter> out_buf(out_size > 0 ? static_cast<uint8_t*>(av_malloc(static_cast<size_t>(out_size))) : nullptr);
  if (in_buf == nullptr || out_buf == nullptr)
    return fail(env, "logo_enomem");
  if (NvBuffer2Raw(fd, 0, params.width[0], params.height[0], in_buf.get()) != 0)
    return fail(env, "logo_NvBuffer2Raw");
  uint8_t* data[4];
  int linesize[4];
  if (av_image_fill_arrays(data, linesize, in_buf.get(), AV_PIX_FMT_RGBA, lw, lh, 1) < 0)
    return fail(env, "logo_av_image_fill_arrays");
  av_image_copy(in->data, in->linesize, const_cast<const uint8_t**>(data), linesize, AV_PIX_FMT_RGBA, lw, lh);

  // From Left (or column 0 with Width columns) to the edge; rows likewise.
  const int64_t right = src.left != 0 ? 0 : static_cast<int64_t>(lw) - src.width;
  const int64_t bottom = src.top != 0 ? 0 : static_cast<int64_t>(lh) - src.height;
  if (right < 0 || bottom < 0 || src.left >= static_cast<uint32_t>(lw) || src.top >= static_cast<uint32_t>(lh))
    return fail(env, "logo_av_frame_apply_cropping");
  in->crop_top = src.top;
  in->crop_left = src.left;
  in->crop_right = static_cast<size_t>(right);
  in->crop_bottom = static_cast<size_t>(bottom);
  if (av_frame_apply_cropping(in.get(), AV_FRAME_CROP_UNALIGNED) < 0)
    return fail(env, "logo_av_frame_apply_cropping");

  std::unique_ptr<SwsContext, SwsContextDeleter> sws(sws_getContext(in->width, in->height, AV_PIX_FMT_RGBA, dw, dh,
                                                                    AV_PIX_FMT_RGBA, SWS_LANCZOS, nullptr, nullptr,
                                                                    nullptr));
  if (sws == nullptr)
    return fail(env, "logo_sws_getContext");
  if (sws_scale(sws.get(), in->data, in->linesize, 0, in->height, out->data, out->linesize) <= 0)
    return fail(env, "logo_sws_scale");
  if (av_image_copy_to_buffer(out_buf.get(), out_size, out->data, out->linesize, AV_PIX_FMT_RGBA, dw, dh, 1) < 0)
    return fail(env, "logo_av_image_copy_to_buffer");

  OwnedBuffer buffer;
  bool raw_failed = false;
  if (make_logo_buffer(out_buf.get(), dw, dh, &buffer, &raw_failed) != 0)
    return fail(env, raw_failed ? "logo_Raw2NvBuffer" : "logo_NvBufferCreateEx");
  {
    // The slot may have changed since it was looked up: replace only what is still there.
    nif::ScopedLock lock(h->output_lock);
    if (*slot != fd)
      return fail(env, "arg_1_must_fd");
  }
  const int new_fd = buffer.fd;
  if (!replace_slot(h, slot, new_fd))
    return fail(env, destroy_reason);
  buffer.release();
  return enif_make_tuple2(env, atm_ok, enif_make_int(env, new_fd));
}

// remove_logo0(Handle, Slot, _)
ERL_NIF_TERM l4t2_logo_remove(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
  if (argc != 3)
    return enif_make_badarg(env);
  l4t2_handle* h = get_handle(env, argv[0]);
  if (h == nullptr)
    return fail(env, "arg_0_must_encoder");
  const char* destroy_reason = nullptr;
  int32_t* slot = slot_of(h, argv[1], &destroy_reason);
  if (slot != nullptr && !replace_slot(h, slot, 0))
    return fail(env, destroy_reason);
  return atm_ok;
}
