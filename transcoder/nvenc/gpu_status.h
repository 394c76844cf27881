// Status codes of this library's GPU layer. They reuse CUDA result numbers, so an error term
// built from one carries the matching CUDA name.
#pragma once

inline constexpr int kStatusNoContext = 710;    // no context or object (CUDA_ERROR_ASSERT)
inline constexpr int kStatusBadDeviceId = 500;  // device id out of range (CUDA_ERROR_NOT_FOUND)
inline constexpr int kStatusNullTexture = 400;  // CUDA_ERROR_INVALID_HANDLE
inline constexpr int kStatusBadDepth = 215;     // unsupported sample depth
inline constexpr int kStatusSizeMismatch = 715; // textures of different size or depth
