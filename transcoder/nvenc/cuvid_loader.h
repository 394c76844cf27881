// NVIDIA's decoder library, opened once per process. It comes with the driver, so it is resolved
// at run time by name in both builds; a decoder is refused when it or an entry is missing.
#pragma once

#include "nvcuvid_api.h"

// The entries, or null (after logging what is missing) when the library cannot be used.
const nvcuvid_api::Functions* cuvid_functions();
