#include "worker.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "atoms.h"
#include "log_class.h"

namespace {

void release_locks(Worker* w) {
  if (w->cond != nullptr)
    enif_cond_destroy(w->cond);
  if (w->mutex != nullptr)
    enif_mutex_destroy(w->mutex);
  if (w->task_lock != nullptr)
    enif_mutex_destroy(w->task_lock);
  w->cond = nullptr;
  w->mutex = nullptr;
  w->task_lock = nullptr;
}

void copy_text(char* dst, size_t capacity, const char* src) {
  std::snprintf(dst, capacity, "%s", src != nullptr ? src : "");
}

void worker_loop(Worker* w) {
  if (w->thread_name[0] != '\0')
    pthread_setname_np(pthread_self(), w->thread_name);

  for (;;) {
    enif_mutex_lock(w->mutex);
    while (w->pending_argc == 0 && !w->stop)
      enif_cond_wait(w->cond, w->mutex);
    if (w->stop) {
      enif_mutex_unlock(w->mutex);
      return;
    }
    // Take our own copy: a task stored while this one runs must not change its arguments.
    const int argc = w->pending_argc;
    ERL_NIF_TERM argv[kMaxTaskArgs];
    std::memcpy(argv, w->argv, sizeof argv);
    ErlNifEnv* env = w->task_env;
    const ERL_NIF_TERM ref = w->task_ref;
    const ErlNifPid owner = w->owner;
    w->pending_argc = 0;
    w->task_env = nullptr;
    enif_mutex_unlock(w->mutex);

    ERL_NIF_TERM result;
    {
      WorkerTaskGuard guard(w);
      result = w->task(env, argc, argv);
    }
    // A dead owner makes the send fail; the reply is dropped and the worker goes on.
    enif_send(nullptr, &owner, env, enif_make_tuple2(env, ref, result));

    // Freeing the environment may drop the last reference to the resource; its destructor
    // then runs right here and the record must not be touched afterwards.
    bool released = false;
    w->released_flag = &released;
    enif_free_env(env);
    if (released)
      return;
    w->released_flag = nullptr;
  }
}

}  // namespace

Worker* construct_worker(void* resource_memory) {
  return new (resource_memory) Worker();
}

void set_worker_handle_text(Worker* w, const char* text) {
  copy_text(w->handle_text, static_cast<size_t>(w->handle_text_capacity), text);
}

void set_worker_thread_name(Worker* w, const char* name) {
  copy_text(w->thread_name, sizeof w->thread_name, name);
}

int init_worker(ErlNifEnv* env, Worker* w, TaskFunction task) {
  if (w->mutex != nullptr)
    return 1;

  char name[kThreadNameCapacity + 16];
  std::snprintf(name, sizeof name, "%s_cond", w->thread_name);
  w->cond = enif_cond_create(name);
  if (w->cond == nullptr) {
    TC_LOG(AV_LOG_ERROR, "init_worker: error cond_create\n");
    return 1;
  }
  std::snprintf(name, sizeof name, "%s_mutex", w->thread_name);
  w->mutex = enif_mutex_create(name);
  std::snprintf(name, sizeof name, "%s_task", w->thread_name);
  w->task_lock = enif_mutex_create(name);
  if (w->mutex == nullptr || w->task_lock == nullptr) {
    TC_LOG(AV_LOG_ERROR, "init_worker: error mutex_create\n");
    release_locks(w);
    return 1;
  }

  enif_self(env, &w->owner);
  w->task = task;
  try {
    w->thread = std::thread(worker_loop, w);
  } catch (const std::exception&) {
    TC_LOG(AV_LOG_ERROR, "init_worker: error thread_create\n");
    release_locks(w);
    return 1;
  }
  return 0;
}

std::optional<ERL_NIF_TERM> setup_worker(ErlNifEnv* env, ErlNifResourceType* type, void* codec_context,
                                         TaskFunction task, const char* handle_text,
                                         const char* thread_name) {
  void* mem = enif_alloc_resource(type, sizeof(Worker));
  if (mem == nullptr)
    return std::nullopt;
  Worker* w = construct_worker(mem);
  w->codec_context = codec_context;
  set_worker_handle_text(w, handle_text);
  set_worker_thread_name(w, thread_name);
  if (init_worker(env, w, task) != 0) {
    // The codec context stays the caller's; the destructor sees none and frees nothing else.
    w->codec_context = nullptr;
    enif_release_resource(w);
    return std::nullopt;
  }
  ERL_NIF_TERM handle = make_worker_handle(env, w);
  enif_release_resource(w);
  return handle;
}

ERL_NIF_TERM make_worker_handle(ErlNifEnv* env, Worker* w) {
  return enif_make_resource_binary(env, w, w->handle_text, std::strlen(w->handle_text));
}

ERL_NIF_TERM schedule_task(ErlNifEnv* env, Worker* w, int argc, const ERL_NIF_TERM argv[]) {
  if (argc < 0 || argc > kMaxTaskArgs)
    return enif_make_badarg(env);
  if (w->mutex == nullptr)
    return enif_make_tuple2(env, atm_error, atm_worker_stopped);

  ErlNifEnv* discarded = nullptr;
  ERL_NIF_TERM ref = enif_make_ref(env);
  enif_mutex_lock(w->mutex);
  if (w->stop) {
    enif_mutex_unlock(w->mutex);
    return enif_make_tuple2(env, atm_error, atm_worker_stopped);
  }
  ErlNifEnv* task_env = enif_alloc_env();
  if (task_env == nullptr) {
    enif_mutex_unlock(w->mutex);
    return enif_make_tuple2(env, atm_error, enif_make_atom(env, "enomem"));
  }
  // A task not yet taken is replaced and never answered.
  discarded = w->task_env;
  for (int i = 0; i < argc; ++i)
    w->argv[i] = enif_make_copy(task_env, argv[i]);
  w->pending_argc = argc;
  w->task_env = task_env;
  w->task_ref = enif_make_copy(task_env, ref);
  enif_cond_broadcast(w->cond);
  enif_mutex_unlock(w->mutex);

  // Outside the lock: the discarded environment may hold references to resources.
  if (discarded != nullptr)
    enif_free_env(discarded);
  return enif_make_tuple2(env, atm_ref, ref);
}

void stop_worker(Worker* w) {
  if (w->mutex == nullptr)
    return;

  enif_mutex_lock(w->mutex);
  w->stop = 1;
  enif_cond_broadcast(w->cond);
  enif_mutex_unlock(w->mutex);

  {
    std::lock_guard<std::mutex> join(w->join_mutex);
    if (w->thread.joinable()) {
      if (w->thread.get_id() == std::this_thread::get_id()) {
        // The destructor runs on the worker thread itself (a task held the last handle):
        // the loop ends right after this returns, so let the thread go instead of joining it.
        w->thread.detach();
        if (w->released_flag != nullptr)
          *w->released_flag = true;
      } else {
        w->thread.join();
      }
    }
  }

  enif_mutex_lock(w->mutex);
  ErlNifEnv* pending = w->task_env;
  w->task_env = nullptr;
  w->pending_argc = 0;
  enif_mutex_unlock(w->mutex);
  if (pending != nullptr)
    enif_free_env(pending);
}

void destroy_worker(Worker* w) {
  stop_worker(w);
  release_locks(w);
  w->~Worker();
}
