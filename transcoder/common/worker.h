// The per-resource worker thread with its one-slot task mailbox.
//
// A codec resource's body is a Worker. Task-handing calls store their arguments as the pending
// task and return {ref, Ref}; the worker thread runs the task and sends {Ref, Result} to the
// process that created the resource. A task stored while one is pending replaces it unanswered.
#pragma once

#include <erl_nif.h>

#include <mutex>
#include <optional>
#include <thread>

#include "nif_util.h"

inline constexpr int kMaxTaskArgs = 6;  // encode0_nif/6 is the largest task
inline constexpr int kHandleTextCapacity = 1024;
inline constexpr int kThreadNameCapacity = 16;  // 15 characters and NUL, as pthread names

// Runs one task in its own environment; the result is built there.
using TaskFunction = ERL_NIF_TERM (*)(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

struct Worker {
  int pending_argc = 0;
  ERL_NIF_TERM argv[kMaxTaskArgs] = {};
  char thread_name[kThreadNameCapacity] = {};
  std::thread thread;
  int stop = 0;
  ErlNifMutex* mutex = nullptr;  // guards the mailbox and the stop flag
  ErlNifCond* cond = nullptr;
  ErlNifEnv* task_env = nullptr;  // pending task's environment, until the thread takes it
  ERL_NIF_TERM task_ref = 0;
  ErlNifPid owner{};
  TaskFunction task = nullptr;
  void* codec_context = nullptr;  // the codec record the tasks work on; never read here
  int handle_text_capacity = kHandleTextCapacity;
  char* handle_text = handle_text_buffer;
  char handle_text_buffer[kHandleTextCapacity + 1] = {};

  // Held by the thread around each task, and by calls that act on the codec directly
  // (flush, reconfigure, overlays), so the two never overlap.
  ErlNifMutex* task_lock = nullptr;
  // Serialises stop_worker callers so the thread is joined once.
  std::mutex join_mutex;
  // Set by the worker thread while it frees a task environment: if that drops the last
  // reference, the destructor runs on this very thread and flags that the record is gone.
  bool* released_flag = nullptr;
};

// Allocates a Worker as a resource of `type`, fills it and starts its thread. Gives the handle
// term, or nothing when the resource or the thread cannot be made; the codec context then
// stays the caller's.
std::optional<ERL_NIF_TERM> setup_worker(ErlNifEnv* env, ErlNifResourceType* type, void* codec_context,
                                         TaskFunction task, const char* handle_text,
                                         const char* thread_name);

// Places a zeroed Worker into freshly allocated resource memory.
Worker* construct_worker(void* resource_memory);

// Starts the thread of a Worker whose name, handle text and codec context are filled.
// 0 on success, 1 on failure (also when it was started before).
int init_worker(ErlNifEnv* env, Worker* w, TaskFunction task);

// Stores a task and answers {ref, Ref}; {error, worker_stopped} when the worker does not run.
ERL_NIF_TERM schedule_task(ErlNifEnv* env, Worker* w, int argc, const ERL_NIF_TERM argv[]);

// Stops and joins the thread; a pending task is dropped unanswered. Safe to call repeatedly
// and concurrently; a no-op on a worker that never ran.
void stop_worker(Worker* w);

// Last step of every Worker-bodied resource destructor: stops the worker and frees its locks.
void destroy_worker(Worker* w);

// The resource handle term over the Worker's handle text.
ERL_NIF_TERM make_worker_handle(ErlNifEnv* env, Worker* w);

// Sets the handle text, cut to its capacity.
void set_worker_handle_text(Worker* w, const char* text);
void set_worker_thread_name(Worker* w, const char* name);

// Holds the worker's task lock: direct codec calls take it so they never run beside a task.
class WorkerTaskGuard : public EnifMutexGuard {
 public:
  explicit WorkerTaskGuard(Worker* w) : EnifMutexGuard(w->task_lock) {}
};
