// Names of CUDA status codes as the host sees them, and the printable GPU UUID.
#pragma once

#include <cstddef>
#include <cstdint>

// The driver's enumerator name for the codes this library reports, else "CUDA_ERROR_UNKNOWN"
// (0 included: only failures are named).
const char* cuda_error_name(int code);

// "GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" from the 16 UUID bytes; `size` is at least 41.
void gpu_uuid_string(const uint8_t uuid[16], char* out, size_t size);
inline constexpr size_t kUuidStringSize = 48;
