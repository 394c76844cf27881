// Test-only view of the NvBuffer stand-in: what is still alive, as a leak check.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int nvbuffer_rig_live_buffers(void);
int nvbuffer_rig_live_images(void);
int nvbuffer_rig_live_sessions(void);

#ifdef __cplusplus
}
#endif
