// Software encoders. Not built yet: the functions answer {error, not_implemented}.
#include "avcodec_nifs.h"
#include "avcodec_resources.h"
#include "terms.h"
#include "worker.h"

AVCODEC_NIF(init_encoder0_nif) { return error_reply(env, "not_implemented"); }
AVCODEC_NIF(encode0_nif) { return error_reply(env, "not_implemented"); }
AVCODEC_NIF(flush_encoder0_nif) { return error_reply(env, "not_implemented"); }

void encode_resource_dtor(ErlNifEnv*, void* obj) { destroy_worker(static_cast<Worker*>(obj)); }
