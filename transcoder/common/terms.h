// Terms the transcoders send to the host: encoded frames, raw frames and error replies.
#pragma once

#include <erl_nif.h>
#include <sys/time.h>

#include <cstdint>
#include <utility>

#include "av_ptr.h"
#include "filter_graph.h"

// {ok, keyframe | frame, Dts, Pts, Wallclock, Data}; Data's ownership passes to the term.
ERL_NIF_TERM make_encoded_frame(ErlNifEnv* env, int keyframe, int64_t dts, int64_t pts, uint64_t wallclock,
                                ErlNifBinary* data);
// {yuv, Data, Pts, Wallclock, Width, Height}; Data is a binary or a zero-copy handle.
ERL_NIF_TERM make_raw_video_frame(ErlNifEnv* env, ERL_NIF_TERM data, int64_t pts, uint64_t wallclock, int width,
                                  int height);
// {error, Reason} with Reason made from the text.
ERL_NIF_TERM error_reply(ErlNifEnv* env, const char* reason);

// Annex B bytes as a length-prefixed binary sized exactly; false if it cannot be allocated.
bool annexb_to_mp4_binary(const uint8_t* bytes, size_t size, ErlNifBinary* out);

int64_t timeval_delta(const struct timeval* a, const struct timeval* b);

// Builds the host term of one frame, taking ownership of it.
using FrameToTerm = ERL_NIF_TERM (*)(ErlNifEnv* env, AvFramePtr frame);

// filter_frames that puts each frame's term at the head of *list (newest first).
inline int filter_frames(ErlNifEnv* env, FilterGraph* graph, AvFramePtr frame, FrameToTerm to_term,
                         ERL_NIF_TERM* list) {
  return filter_frames(graph, std::move(frame),
                       [&](AvFramePtr out) { *list = enif_make_list_cell(env, to_term(env, std::move(out)), *list); });
}
