// The deinterlacer: the host hands one NV12 NvBuffer at a time through a one-slot mailbox; the
// YADIF thread runs it through yadif_cuda and fills NvBuffers of a pool of 16 that it owns.
#include "l4t2_yadif.h"

#include <cstdio>
#include <cstring>

#include "atoms.h"
#include "cu_yadif.h"
#include "l4t2_atoms.h"
#include "l4t2_errors.h"
#include "nif/resource.h"
#include "nif/mutex.h"
#include "nif/resource.h"

namespace {

constexpr const char* kFile = "l4t2_handler.cc";
constexpr int kPoolSize = 16;
constexpr int kStoppedCode = L4T2_ERROR_EOS;

enum Place : int32_t {
  kPlaceParams = 1277,
  kPlaceFormat = 1282,
  kPlaceGpu = 1290,
  kPlaceSend = 1297,
  kPlaceOutput = 1316,
  kPlaceRecv = 1326,
};

struct yadif_handle {
  ErlNifMutex* down_lock;
  ErlNifMutex* lock;
  ErlNifCond* cond;
  ErlNifPid owner;
  ErlNifMonitor owner_monitor;
  ErlNifTid thread;
  bool thread_running;
  int32_t error_code;
  int32_t error_place;
  int32_t down;
  int32_t pending_fd;
  int64_t pending_pts;
  int32_t output_fds[kPoolSize];
  int32_t output_in_use[kPoolSize];
  const cu_egl_device* device;
  char name[128];
  // Size of the first picture, which the GPU state and the pool keep.
  uint32_t width;
  uint32_t height;
};

ErlNifResourceType* yadif_type = nullptr;

ERL_NIF_TERM arg_error(ErlNifEnv* env, int line, const char* name) {
  return l4t2_nif_error(env, atm_nif_error, kFile, line, name);
}

void record(yadif_handle* y, int32_t code, int32_t place) {
  nif::ScopedLock lock(y->lock);
  if (y->error_code == 0) {
    y->error_code = code;
    y->error_place = place;
  }
  enif_cond_broadcast(y->cond);
}

template <class Build>
void send(yadif_handle* y, Build build) {
  nif::ScopedLock lock(y->down_lock);
  if (y->down != 0)
    return;
  ErlNifEnv* env = enif_alloc_env();
  if (env == nullptr)
    return;
  enif_send(nullptr, &y->owner, env, build(env));
  enif_free_env(env);
}

// Under the lock: a free pool entry, a new one while there is room, or -1.
int take_output(yadif_handle* y, int* fd) {
  for (int i = 0; i < kPoolSize; ++i) {
    if (y->output_fds[i] == 0) {
      NvBufferCreateParams p{};
      p.width = static_cast<int32_t>(y->width);
      p.height = static_cast<int32_t>(y->height);
      p.payloadType = NvBufferPayload_SurfArray;
      p.layout = NvBufferLayout_BlockLinear;
      p.colorFormat = NvBufferColorFormat_NV12;
      p.nvbuf_tag = NvBufferTag_VIDEO_DEC;
      int created = 0;
      if (NvBufferCreateEx(&created, &p) != 0)
        return -1;
      y->output_fds[i] = created;
    }
    if (y->output_in_use[i] == 0) {
      y->output_in_use[i] = 1;
      *fd = y->output_fds[i];
      return i;
    }
  }
  return -1;
}

void give_back(yadif_handle* y, int index) {
  nif::ScopedLock lock(y->lock);
  y->output_in_use[index] = 0;
}

// One picture: into the graph, then every picture the graph has ready into the pool. False
// once a failure is recorded.
bool process(yadif_handle* y, cu_yadif_ctx** gpu, int32_t in_fd, int64_t pts) {
  NvBufferParams p{};
  if (NvBufferGetParams(in_fd, &p) != 0) {
    record(y, L4T2_ERROR_CUEGL_FUNC_GET, kPlaceParams);
    return false;
  }
  // The state and the pool keep the first picture's size: another size is no NV12 picture
  // they can take.
  if (p.pixel_format != NvBufferColorFormat_NV12 ||
      (*gpu != nullptr && (p.width[0] != y->width || p.height[0] != y->height))) {
    record(y, L4T2_ERROR_UNSUPPORTED_PIXFMT, kPlaceFormat);
    return false;
  }
  if (*gpu == nullptr) {
    y->width = p.width[0];
    y->height = p.height[0];
    *gpu = cu_yadif_alloc(static_cast<int>(y->width), static_cast<int>(y->height), y->device);
    if (*gpu == nullptr) {
      record(y, L4T2_ERROR_CUEGL_CTX_CREATE, kPlaceGpu);
      return false;
    }
  }
  if (const int rc = cu_yadif_send(*gpu, in_fd, pts)) {
    record(y, rc, kPlaceSend);
    return false;
  }
  send(y, [&](ErlNifEnv* env) {
    return enif_make_tuple2(env, atm_yadif_input_buffer_release, enif_make_int(env, in_fd));
  });
  int out_fd = 0;
  int index;
  {
    nif::ScopedLock lock(y->lock);
    y->pending_fd = 0;
    index = take_output(y, &out_fd);
  }
  if (index < 0) {
    record(y, L4T2_ERROR_ENOMEM, kPlaceOutput);
    return false;
  }
  int rc;
  int64_t out_pts = 0;
  while ((rc = cu_yadif_recv(*gpu, out_fd, &out_pts)) == 0) {
    const int fd = out_fd;
    send(y, [&](ErlNifEnv* env) {
      return enif_make_tuple4(env, atm_yadif_output_buffer_release, enif_make_int(env, fd),
                              enif_make_int64(env, out_pts),
                              enif_make_tuple2(env, enif_make_uint(env, y->width), enif_make_uint(env, y->height)));
    });
    {
      nif::ScopedLock lock(y->lock);
      index = take_output(y, &out_fd);
    }
    if (index < 0) {
      record(y, L4T2_ERROR_ENOMEM, kPlaceOutput);
      return false;
    }
  }
  give_back(y, index);
  if (rc != L4T2_ERROR_EAGAIN) {
    record(y, rc, kPlaceRecv);
    return false;
  }
  return true;
}

void* yadif_thread(void* arg) {
  auto* y = static_cast<yadif_handle*>(arg);
  cu_yadif_ctx* gpu = nullptr;
  for (;;) {
    int32_t fd;
    int64_t pts;
    {
      nif::ScopedLock lock(y->lock);
      while (y->pending_fd == 0 && y->error_code == 0)
        enif_cond_wait(y->cond, y->lock);
      if (y->error_code != 0)
        break;
      fd = y->pending_fd;
      pts = y->pending_pts;
    }
    if (!process(y, &gpu, fd, pts))
      break;
  }
  int32_t code, place;
  {
    nif::ScopedLock lock(y->lock);
    code = y->error_code;
    place = y->error_place;
  }
  send(y, [&](ErlNifEnv* env) {
    return enif_make_tuple3(env, atm_down, atm_yadif,
                            enif_make_tuple2(env, enif_make_int(env, code), enif_make_int(env, place)));
  });
  cu_yadif_free(gpu);
  return nullptr;
}

void yadif_dtor(ErlNifEnv*, void* obj) {
  auto* y = static_cast<yadif_handle*>(obj);
  if (y->thread_running) {
    {
      nif::ScopedLock lock(y->lock);
      if (y->error_code == 0)
        y->error_code = kStoppedCode;
      enif_cond_broadcast(y->cond);
    }
    enif_thread_join(y->thread, nullptr);
    y->thread_running = false;
  }
  if (y->down_lock != nullptr)
    enif_mutex_destroy(y->down_lock);
  if (y->cond != nullptr)
    enif_cond_destroy(y->cond);
  if (y->lock != nullptr)
    enif_mutex_destroy(y->lock);
  for (int32_t& fd : y->output_fds) {
    if (fd != 0)
      NvBufferDestroy(fd);
    fd = 0;
  }
}

void yadif_stop(ErlNifEnv*, void*, ErlNifEvent, int) {}

void yadif_down(ErlNifEnv*, void* obj, ErlNifPid*, ErlNifMonitor*) {
  auto* y = static_cast<yadif_handle*>(obj);
  nif::ScopedLock lock(y->down_lock);
  y->down = 1;
}

yadif_handle* get_yadif(ErlNifEnv* env, ERL_NIF_TERM term) {
  return nif::get_resource<yadif_handle>(env, term, yadif_type);
}

}  // namespace

bool l4t2_yadif_open_type(ErlNifEnv* env) {
  ErlNifResourceTypeInit init{};
  init.dtor = yadif_dtor;
  init.stop = yadif_stop;
  init.down = yadif_down;
  init.members = 3;
  ErlNifResourceType* type = enif_init_resource_type(env, "yadif_l4t2_resource", &init, nif::kResourceOpenFlags, nullptr);
  if (type == nullptr)
    return false;
  yadif_type = type;
  return true;
}

ERL_NIF_TERM init_yadif0(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
  if (argc != 1)
    return arg_error(env, 1369, "argc");
  char name[128];
  if (enif_get_string(env, argv[0], name, sizeof name, ERL_NIF_LATIN1) <= 0)
    return arg_error(env, 1372, "arg0");
  auto* y = static_cast<yadif_handle*>(enif_alloc_resource(yadif_type, sizeof(yadif_handle)));
  if (y == nullptr)
    return arg_error(env, 1383, "mtx");
  std::memset(static_cast<void*>(y), 0, sizeof *y);
  char label[160];
  std::snprintf(label, sizeof label, "yadif_mtx[%s]", name);
  y->lock = enif_mutex_create(label);
  if (y->lock == nullptr) {
    enif_release_resource(y);
    return arg_error(env, 1383, "mtx");
  }
  std::snprintf(label, sizeof label, "yadif_cnd[%s]", name);
  y->cond = enif_cond_create(label);
  if (y->cond == nullptr) {
    enif_release_resource(y);
    return arg_error(env, 1389, "cond");
  }
  std::snprintf(label, sizeof label, "yadif_down_mtx[%s]", name);
  y->down_lock = enif_mutex_create(label);
  if (y->down_lock == nullptr) {
    enif_release_resource(y);
    return arg_error(env, 1395, "down_mtx");
  }
  enif_self(env, &y->owner);
  if (enif_monitor_process(env, y, &y->owner, &y->owner_monitor) != 0) {
    enif_release_resource(y);
    return arg_error(env, 1403, "monitor");
  }
  std::memcpy(y->name, name, sizeof y->name);
  y->device = static_cast<const cu_egl_device*>(enif_priv_data(env));
  if (enif_thread_create(const_cast<char*>("YADIF"), &y->thread, yadif_thread, y, nullptr) != 0) {
    enif_release_resource(y);
    return arg_error(env, 1413, "thread_create");
  }
  y->thread_running = true;
  const ERL_NIF_TERM res = enif_make_resource(env, y);
  enif_release_resource(y);
  return enif_make_tuple2(env, atm_ok, res);
}

ERL_NIF_TERM call_yadif0(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
  if (argc != 3)
    return arg_error(env, 1443, "argc");
  yadif_handle* y = get_yadif(env, argv[0]);
  if (y == nullptr)
    return arg_error(env, 1446, "arg0");
  int fd;
  if (!enif_get_int(env, argv[1], &fd))
    return arg_error(env, 1449, "arg1");
  ErlNifSInt64 pts;
  if (!enif_get_int64(env, argv[2], &pts))
    return arg_error(env, 1452, "arg2");
  NvBufferParams p{};
  if (fd == 0 || NvBufferGetParams(fd, &p) != 0)
    return arg_error(env, 1456, "in_fd");
  nif::ScopedLock lock(y->lock);
  if (y->error_code != 0)
    return l4t2_error_place(env, atm_l4t2_error, kFile, 1462, y->error_code, y->error_place, "yadif_panic");
  if (y->pending_fd != 0)
    return atm_wait;
  y->pending_fd = fd;
  y->pending_pts = pts;
  enif_cond_broadcast(y->cond);
  return atm_ok;
}

ERL_NIF_TERM release_yadif0(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
  if (argc != 2)
    return arg_error(env, 1486, "arg0");
  yadif_handle* y = get_yadif(env, argv[0]);
  if (y == nullptr)
    return arg_error(env, 1486, "arg0");
  int fd;
  if (!enif_get_int(env, argv[1], &fd))
    return arg_error(env, 1489, "arg1");
  if (fd == 0)
    return arg_error(env, 1492, "arg1");
  nif::ScopedLock lock(y->lock);
  for (int i = 0; i < kPoolSize; ++i) {
    if (y->output_fds[i] == fd) {
      y->output_in_use[i] = 0;
      return atm_ok;
    }
  }
  return atm_error;
}
