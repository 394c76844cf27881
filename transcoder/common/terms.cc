#include "terms.h"

#include "atoms.h"
#include "bitstream.h"

ERL_NIF_TERM make_encoded_frame(ErlNifEnv* env, int keyframe, int64_t dts, int64_t pts, uint64_t wallclock,
                                ErlNifBinary* data) {
  return enif_make_tuple6(env, atm_ok, keyframe != 0 ? atm_keyframe : atm_frame, enif_make_int64(env, dts),
                          enif_make_int64(env, pts), enif_make_uint64(env, wallclock), enif_make_binary(env, data));
}

ERL_NIF_TERM make_raw_video_frame(ErlNifEnv* env, ERL_NIF_TERM data, int64_t pts, uint64_t wallclock, int width,
                                  int height) {
  return enif_make_tuple6(env, atm_yuv, data, enif_make_int64(env, pts), enif_make_uint64(env, wallclock),
                          enif_make_int(env, width), enif_make_int(env, height));
}

ERL_NIF_TERM error_reply(ErlNifEnv* env, const char* reason) {
  return enif_make_tuple2(env, atm_error, enif_make_atom(env, reason));
}

bool annexb_to_mp4_binary(const uint8_t* bytes, size_t size, ErlNifBinary* out) {
  if (!enif_alloc_binary(annexb_to_mp4_size(bytes, size), out))
    return false;
  annexb_to_mp4_into(bytes, size, out->data);
  return true;
}

int64_t timeval_delta(const struct timeval* a, const struct timeval* b) {
  return (static_cast<int64_t>(a->tv_sec) - static_cast<int64_t>(b->tv_sec)) * 1000000 +
         (static_cast<int64_t>(a->tv_usec) - static_cast<int64_t>(b->tv_usec));
}
