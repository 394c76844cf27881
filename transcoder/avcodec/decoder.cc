// Software decoders. Not built yet: the functions answer {error, not_implemented}.
#include "avcodec_nifs.h"
#include "avcodec_resources.h"
#include "terms.h"
#include "worker.h"

AVCODEC_NIF(init_decoder0_nif) { return error_reply(env, "not_implemented"); }
AVCODEC_NIF(decode0_nif) { return error_reply(env, "not_implemented"); }

void decode_resource_dtor(ErlNifEnv*, void* obj) { destroy_worker(static_cast<Worker*>(obj)); }
void zero_copy_resource_dtor(ErlNifEnv*, void*) {}
