// Drawing on I420 pictures. Not built yet.
#include "avcodec_nifs.h"
#include "terms.h"

AVCODEC_NIF(draw_char0_nif) { return error_reply(env, "not_implemented"); }
AVCODEC_NIF(draw_mask0_nif) { return error_reply(env, "not_implemented"); }
