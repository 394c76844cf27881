// Resource types of module "avcodec". They are defined and opened in one place
// (avcodec_nif.cc), at load and again at every upgrade.
#pragma once

#include "nif/resource.h"
#include "worker.h"

struct ZeroCopyAvFrame;

extern WorkerType decoder_workers;  // "decode_resource"
extern WorkerType encoder_workers;  // "encode_resource"
extern WorkerType asplit_workers;   // "asplit_resource"
extern nif::ResourceType<ZeroCopyAvFrame> zero_copy_frames;  // "zero_copy_resource"
