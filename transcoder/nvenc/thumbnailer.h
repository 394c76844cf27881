// JPEG thumbnails of H.264 and HEVC keyframes (API 13.0 build): a decode thread fed through a
// one-slot mailbox and a JPEG thread fed through a short queue, so decoding the next keyframe
// overlaps with coding the previous one.
#pragma once

#include <erl_nif.h>

// Destructor of "thumbnailer_resource": stops both threads and frees everything; tasks still
// waiting get no message.
void thumbnailer_destructor(ErlNifEnv* env, void* obj);
