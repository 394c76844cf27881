// Logo and burn-in overlays on software encoders. Not built yet.
#include "avcodec_nifs.h"
#include "terms.h"

AVCODEC_NIF(set_logo_bin0) { return error_reply(env, "not_implemented"); }
AVCODEC_NIF(remove_logo_bin0) { return error_reply(env, "not_implemented"); }
AVCODEC_NIF(set_burn0) { return error_reply(env, "not_implemented"); }
AVCODEC_NIF(burn_text0) { return error_reply(env, "not_implemented"); }
