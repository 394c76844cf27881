#include "l4t2_errors.h"

#include <cstring>

#include "atoms.h"
#include "l4t2_atoms.h"
#include "l4t_v4l2.h"

NIF_DEFINE_ATOMS(L4T2_ATOMS)

namespace {

struct CodeName {
  int32_t code;
  const char* name;
};

#define L4T2_NAME(c) {c, #c}
constexpr CodeName kNames[] = {
    L4T2_NAME(L4T2_ERROR_UNKNOWN), L4T2_NAME(L4T2_ERROR_NONE), L4T2_NAME(L4T2_ERROR_ENOMEM),
    L4T2_NAME(L4T2_ERROR_OPEN_DEVICE), L4T2_NAME(L4T2_ERROR_NVBUFFER_API), L4T2_NAME(L4T2_ERROR_MMAP),
    L4T2_NAME(L4T2_ERROR_BUFFER_BUSY), L4T2_NAME(L4T2_ERROR_CAPABILITY), L4T2_NAME(L4T2_ERROR_SUBSCRIBE_EVENT),
    L4T2_NAME(L4T2_ERROR_UNSUPPORTED_PIXFMT), L4T2_NAME(L4T2_ERROR_STREAM_RUNNING),
    L4T2_NAME(L4T2_ERROR_MAX_BUFFERS), L4T2_NAME(L4T2_ERROR_NO_BUFFERS), L4T2_NAME(L4T2_ERROR_PARAM_ROLE),
    L4T2_NAME(L4T2_ERROR_PARAM_STREAMSTATUS), L4T2_NAME(L4T2_ERROR_PARAM_MEMTYPE),
    L4T2_NAME(L4T2_ERROR_PARAM_BUFTYPE), L4T2_NAME(L4T2_ERROR_PARAM_PIXFMT),
    L4T2_NAME(L4T2_ERROR_PARAM_NUM_PLANES), L4T2_NAME(L4T2_ERROR_PARAM_NO_MMAP),
    L4T2_NAME(L4T2_ERROR_PARAM_DIRECTION), L4T2_NAME(L4T2_ERROR_PARAM_ARGC), L4T2_NAME(L4T2_ERROR_PARAM_NAME),
    L4T2_NAME(L4T2_ERROR_PARAM_ARGS), L4T2_NAME(L4T2_ERROR_COMPOSITE), L4T2_NAME(L4T2_ERROR_ANNEXB),
    L4T2_NAME(L4T2_ERROR_NVBUFFER_COMPOSITE), L4T2_NAME(L4T2_ERROR_CUEGL_SURF_DESTROY),
    L4T2_NAME(L4T2_ERROR_CUEGL_SURF_CREATE), L4T2_NAME(L4T2_ERROR_CUEGL_IMAGE_GET),
    L4T2_NAME(L4T2_ERROR_CUEGL_IMAGE_REG), L4T2_NAME(L4T2_ERROR_CUEGL_IMAGE_UNREG),
    L4T2_NAME(L4T2_ERROR_CUEGL_IMAGE_DESTROY), L4T2_NAME(L4T2_ERROR_CUEGL_IMAGE_MAP),
    L4T2_NAME(L4T2_ERROR_CUEGL_CTX_SYNC), L4T2_NAME(L4T2_ERROR_CUEGL_STREAM_SYNC),
    L4T2_NAME(L4T2_ERROR_CUEGL_FRAME_TYPE), L4T2_NAME(L4T2_ERROR_CUEGL_MAX_BUFFERS),
    L4T2_NAME(L4T2_ERROR_CUEGL_UNSUPPORTED_PIXFMT), L4T2_NAME(L4T2_ERROR_CUEGL_KERNEL_FILL),
    L4T2_NAME(L4T2_ERROR_CUEGL_KERNEL_COPY), L4T2_NAME(L4T2_ERROR_CUEGL_KERNEL_RESIZE),
    L4T2_NAME(L4T2_ERROR_CUEGL_KERNEL_OVERLAY), L4T2_NAME(L4T2_ERROR_CUEGL_ENC_PTR),
    L4T2_NAME(L4T2_ERROR_CUEGL_CTX_CREATE), L4T2_NAME(L4T2_ERROR_CUEGL_STREAM_CREATE),
    L4T2_NAME(L4T2_ERROR_CUEGL_MODULE_LOAD), L4T2_NAME(L4T2_ERROR_CUEGL_FUNC_GET),
    L4T2_NAME(L4T2_ERROR_CUEGL_NVBUFFER), L4T2_NAME(L4T2_ERROR_EOS), L4T2_NAME(L4T2_ERROR_EAGAIN),
};
#undef L4T2_NAME

ERL_NIF_TERM file_atom(ErlNifEnv* env, const char* path) { return enif_make_atom(env, file_basename(path)); }

ERL_NIF_TERM name_atom(ErlNifEnv* env, int32_t code) {
  char buf[kL4t2ErrorTextSize];
  return enif_make_atom(env, l4t2_error2str(code, buf, sizeof buf));
}

bool get_u32(ErlNifEnv* env, ERL_NIF_TERM term, uint32_t* out) {
  unsigned int v;
  if (!enif_get_uint(env, term, &v))
    return false;
  *out = v;
  return true;
}

}  // namespace

const char* l4t2_error2str(int32_t code, char* buf, size_t size) {
  for (const CodeName& n : kNames)
    if (n.code == code)
      return n.name;
  if (buf == nullptr || size == 0)
    return "";
  // The GNU strerror_r may answer a constant text instead of writing into buf.
  const char* text = strerror_r(code, buf, size);
  return text == nullptr ? "" : text;
}

const char* file_basename(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

ERL_NIF_TERM l4t2_nif_error(ErlNifEnv* env, ERL_NIF_TERM head, const char* path, int line, const char* name) {
  return enif_make_tuple2(env, head,
                          enif_make_tuple3(env, file_atom(env, path), enif_make_int(env, line),
                                           enif_make_atom(env, name)));
}

ERL_NIF_TERM l4t2_error(ErlNifEnv* env, ERL_NIF_TERM head, const char* path, int line, int32_t code,
                        const char* name) {
  return enif_make_tuple2(env, head,
                          enif_make_tuple5(env, file_atom(env, path), enif_make_int(env, line),
                                           enif_make_int(env, code), name_atom(env, code),
                                           enif_make_atom(env, name)));
}

ERL_NIF_TERM l4t2_error_place(ErlNifEnv* env, ERL_NIF_TERM head, const char* path, int line, int32_t code,
                              int32_t place, const char* name) {
  return enif_make_tuple2(env, head,
                          enif_make_tuple6(env, file_atom(env, path), enif_make_int(env, line),
                                           enif_make_int(env, code), enif_make_int(env, place),
                                           name_atom(env, code), enif_make_atom(env, name)));
}

bool l4t2_get_rect(ErlNifEnv* env, ERL_NIF_TERM term, NvBufferRect* rect) {
  int arity;
  const ERL_NIF_TERM* t;
  if (!enif_get_tuple(env, term, &arity, &t) || arity != 5)
    return false;
  return get_u32(env, t[1], &rect->top) && get_u32(env, t[2], &rect->left) && get_u32(env, t[3], &rect->width) &&
         get_u32(env, t[4], &rect->height);
}

NvBufferColorFormat l4t2_pix2pix(uint32_t fourcc) {
  switch (fourcc) {
    case L4T_PIX_FMT_P010M: return NvBufferColorFormat_NV12_10LE;
    case V4L2_PIX_FMT_NV12M: return NvBufferColorFormat_NV12;
    case V4L2_PIX_FMT_YUV420M: return NvBufferColorFormat_YUV420;
    case V4L2_PIX_FMT_YUV444M: return NvBufferColorFormat_YUV444;
    default: return NvBufferColorFormat_Invalid;
  }
}

uint32_t l4t2_atom2id(ErlNifEnv*, ERL_NIF_TERM term) {
  const struct {
    ERL_NIF_TERM atom;
    uint32_t id;
  } table[] = {
      {atm_l4t2_framerate, VIDIOC_S_PARM},
      {atm_h264, V4L2_PIX_FMT_H264},
      {atm_hevc, L4T_PIX_FMT_H265},
      {atm_mp2v, V4L2_PIX_FMT_MPEG2},
      {atm_yuv420p, V4L2_PIX_FMT_NV12M},
      {atm_yuv420p10, L4T_PIX_FMT_P010M},
      {atm_l4t2_bitrate, V4L2_CID_MPEG_VIDEO_BITRATE},
      {atm_l4t2_profile_h264, V4L2_CID_MPEG_VIDEO_H264_PROFILE},
      {atm_l4t2_profile_h265, L4T_CID_H265_PROFILE},
      {atm_l4t2_level_h264, V4L2_CID_MPEG_VIDEO_H264_LEVEL},
      {atm_l4t2_preset, L4T_CID_HW_PRESET},
      {atm_l4t2_idr_interval, L4T_CID_IDR_INTERVAL},
      {atm_l4t2_num_bframes, L4T_CID_NUM_BFRAMES},
      {atm_l4t2_num_refs, L4T_CID_NUM_REFS},
      {atm_l4t2_gop_size, V4L2_CID_MPEG_VIDEO_GOP_SIZE},
      {atm_l4t2_enable_aud, L4T_CID_ENABLE_AUD},
      {atm_l4t2_enable_vui, L4T_CID_ENABLE_VUI},
      {atm_l4t2_enable_sps_pps_at_idr, L4T_CID_SPS_PPS_AT_IDR},
      {atm_l4t2_rate_control_mode, V4L2_CID_MPEG_VIDEO_BITRATE_MODE},
      {atm_l4t2_enable_ext_colorformat, L4T_CID_EXT_COLORFORMAT},
      {atm_l4t2_virtual_buffer_size, L4T_CID_VIRTUAL_BUFFER_SIZE},
      {atm_l4t2_enable_error_reporting, L4T_CID_ERROR_REPORTING},
      {atm_l4t2_max_performance, L4T_CID_MAX_PERFORMANCE},
      {atm_l4t2_frame_input_mode, L4T_CID_FRAME_INPUT_MODE},
      {atm_l4t2_disable_dpb, L4T_CID_DISABLE_DPB},
      {atm_l4t2_gop_closure, V4L2_CID_MPEG_VIDEO_GOP_CLOSURE},
      {atm_l4t2_skip_frames, L4T_CID_SKIP_FRAMES},
      {atm_l4t2_temporal_tradeoff_level, L4T_CID_TEMPORAL_TRADEOFF},
      {atm_l4t2_dec_drop_frame_interval, L4T_CID_DROP_FRAME_INTERVAL},
      {atm_l4t2_qp_range, L4T_CID_QP_RANGE},
      {atm_l4t2_enc_two_pass_cbr, L4T_CID_TWO_PASS_CBR},
      {atm_l4t2_enc_peak_bitrate, V4L2_CID_MPEG_VIDEO_BITRATE_PEAK},
      {atm_l4t2_force_idr, L4T_CID_FORCE_IDR},
  };
  for (const auto& e : table)
    if (enif_is_identical(e.atom, term))
      return e.id;
  return kL4t2NoId;
}

// Request and control numbers the host's parameter ids stand for.
static_assert(VIDIOC_S_PARM == 0xC0CC5616u);
static_assert(V4L2_CID_MPEG_VIDEO_BITRATE == 0x9909CF && V4L2_CID_MPEG_VIDEO_GOP_SIZE == 0x9909CB);
static_assert(V4L2_CID_MPEG_VIDEO_H264_PROFILE == 0x990A6B && V4L2_CID_MPEG_VIDEO_H264_LEVEL == 0x990A67);
static_assert(V4L2_CID_MIN_BUFFERS_FOR_CAPTURE == 0x980927);
static_assert(V4L2_PIX_FMT_H264 == 0x34363248);
