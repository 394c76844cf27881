// V4L2 queues (l4t2_plane) and their buffer records (l4t2_buffer). Every operation answers 0,
// an L4T2 code or the errno of a failed device call.
#pragma once

#include <erl_nif.h>

#include <cstddef>
#include <cstdint>

#include "l4t_v4l2.h"

inline constexpr uint32_t kL4t2MaxBuffers = 32;
inline constexpr uint32_t kL4t2MaxPlanes = 4;

struct l4t2_plane_format {
  uint32_t width;
  uint32_t height;
  uint32_t bytes_per_pixel;
  uint32_t stride;
  uint32_t size;
};

struct l4t2_buffer_plane {
  uint32_t width;
  uint32_t height;
  uint32_t bytes_per_pixel;
  uint32_t stride;
  uint32_t size;
  uint8_t* mapping;
  uint32_t bytesused;
  int32_t fd;
  uint32_t mem_offset;
  uint32_t length;
};

struct l4t2_buffer {
  uint32_t type;
  uint32_t memory;
  uint32_t index;
  uint32_t queued;
  l4t2_buffer_plane planes[kL4t2MaxPlanes];
  uint32_t num_planes;
  uint32_t flags;
  int64_t timestamp_us;
  uint32_t input_metadata;
  uint8_t decoder_metadata[512];
  uint8_t encoder_metadata[204];
};

enum l4t2_kind : uint32_t { kDecoderCapture = 0, kDecoderOutput = 1, kEncoderCapture = 2, kEncoderOutput = 3 };

struct l4t2_plane {
  int32_t fd;
  uint32_t type;
  uint32_t num_buffers;
  int32_t num_queued;
  l4t2_buffer buffers[kL4t2MaxBuffers];
  uint32_t num_planes;
  l4t2_plane_format plane_formats[kL4t2MaxPlanes];
  uint32_t pixel_format;
  uint32_t memory;
  uint32_t streaming;
  uint32_t kind;
  int32_t dma_fds[kL4t2MaxBuffers];
  int32_t dma_in_use[kL4t2MaxBuffers];
  int32_t dma_count;
  ErlNifMutex* mutex;
};

int l4t2_plane_get_format(l4t2_plane* plane, v4l2_format* format);
int l4t2_plane_set_format(l4t2_plane* plane, v4l2_format* format);
int l4t2_plane_get_crop(l4t2_plane* plane, v4l2_crop* crop);
int l4t2_plane_set_stream_params(l4t2_plane* plane, v4l2_streamparm* parm);
int l4t2_plane_set_stream_status(l4t2_plane* plane, uint32_t status);
uint32_t l4t2_plane_get_stream_status(const l4t2_plane* plane);
int l4t2_plane_request_buffers(l4t2_plane* plane, uint32_t count);
int l4t2_plane_setup_buffers(l4t2_plane* plane, uint32_t* count);
int l4t2_plane_deinit(l4t2_plane* plane);
int l4t2_plane_free_dma_bufs(l4t2_plane* plane);
int l4t2_plane_get_buffer(l4t2_plane* plane, uint32_t index, l4t2_buffer** out);
int l4t2_plane_qbuffer(l4t2_plane* plane, l4t2_buffer* buffer);
int l4t2_plane_dqbuffer(l4t2_plane* plane, l4t2_buffer** out);
int l4t2_alloc_nvbuffer(l4t2_plane* plane, int* fd);
int l4t2_plane_get_dma_buf(l4t2_plane* plane, int* fd);
int l4t2_plane_release_dma_buf(l4t2_plane* plane, int fd);

int l4t2_buffer_init(l4t2_buffer* buffer, uint32_t type, uint32_t memory, uint32_t num_planes,
                     const l4t2_plane_format formats[kL4t2MaxPlanes], uint32_t index);
int l4t2_buffer_fill_planes_format(uint32_t* num_planes, l4t2_plane_format formats[kL4t2MaxPlanes], uint32_t width,
                                   uint32_t height, uint32_t fourcc);
int l4t2_buffer_setup_mmap(l4t2_buffer* buffer, int fd);
int l4t2_buffer_setup_userptr(l4t2_buffer* buffer, int fd);
int l4t2_buffer_setup_dma(l4t2_buffer* buffer, uint32_t width, uint32_t height, uint32_t fourcc, int fd, bool create);
int l4t2_buffer_free_mmap(l4t2_buffer* buffer);
int l4t2_buffer_free_dma(l4t2_buffer* buffer);

// Addresses of live buffer records, so an address from the host is used only while its record
// lives. The callback runs under the registry's lock; false when the address is not live.
bool l4t2_buffer_registry_with(uint64_t address, void (*fn)(l4t2_buffer*, void*), void* arg);
