// One V4L2 memory-to-memory codec device and its two queues.
#pragma once

#include "l4t2_plane.h"
#include "nvbuf_utils.h"

struct l4t2_handle;

enum l4t2_role : int32_t { kRoleDecoder = 0, kRoleEncoder = 1, kRoleFakeDecoder = 3 };

struct l4t2_component {
  int32_t role;
  int32_t fd;  // -1 while closed
  l4t2_plane output_plane;
  l4t2_plane capture_plane;
  NvBufferSession session;
  uint32_t capture_width;
  uint32_t capture_height;
};

inline constexpr uint32_t kL4t2DefaultBitstreamSize = 4194304;  // 4 MiB per bitstream buffer
inline constexpr uint32_t kL4t2SetFramerate = 0xC0CC5616u;      // VIDIOC_S_PARM as a parameter id

int l4t2_component_init(l4t2_handle* handle, const char* device_path);
int l4t2_component_subscribe_event(l4t2_component* c, uint32_t type, uint32_t id, uint32_t flags);
int l4t2_component_set_output_plane_format(l4t2_component* c, uint32_t fourcc, uint32_t size, uint32_t width,
                                           uint32_t height);
int l4t2_component_set_capture_plane_format(l4t2_component* c, uint32_t fourcc, uint32_t size, uint32_t width,
                                            uint32_t height);
int l4t2_component_init_output_buffers(l4t2_component* c, uint32_t* count);
int l4t2_component_init_capture_buffers(l4t2_component* c, uint32_t* count);
int l4t2_component_get_ctrl(l4t2_component* c, uint32_t id, int32_t* value);
int l4t2_component_get_minimum_capture_buffers(l4t2_component* c, uint32_t* count);
int l4t2_component_get_size(l4t2_component* c, const v4l2_format* format, uint32_t* width, uint32_t* height);
int l4t2_component_dq_event(l4t2_component* c, v4l2_event* event);
int l4t2_component_get_buffer(l4t2_component* c, int32_t direction, uint32_t index, l4t2_buffer** out);
int l4t2_component_set_enabled(l4t2_component* c, int32_t direction, uint32_t enabled);
int l4t2_component_set_parameter(l4t2_component* c, uint32_t id, uint32_t count, uint32_t* values);
int l4t2_component_set_ext_ctrl(l4t2_component* c, v4l2_ext_control* control);
int l4t2_component_poll_set_interrupt(l4t2_component* c, uint32_t value);
int l4t2_component_destroy(l4t2_component* c);
int l4t2_component_close(l4t2_component* c);
l4t2_plane* l4t2_component_plane(l4t2_component* c, int32_t direction);
