// The per-resource worker thread with its one-slot task mailbox.
//
// A codec resource's body is a Worker owning its codec. Task-handing calls store their arguments
// as the pending task and return {ref, Ref}; the worker thread runs the task on the codec and
// sends {Ref, Result} to the process that created the resource. A task stored while one is
// pending replaces it unanswered.
#pragma once

#include <erl_nif.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "nif/mutex.h"
#include "nif/resource.h"

inline constexpr int kMaxTaskArgs = 6;  // encode0_nif/6 is the largest task
inline constexpr size_t kHandleTextCapacity = 1024;
inline constexpr size_t kThreadNameCapacity = 16;  // 15 characters and NUL, as pthread names

// What a worker runs its tasks on. Each codec kind (software decoder, encoder, splitter, ...)
// derives from it and adds nothing to the worker itself.
class WorkerCodec {
 public:
  WorkerCodec() = default;
  WorkerCodec(const WorkerCodec&) = delete;
  WorkerCodec& operator=(const WorkerCodec&) = delete;
  virtual ~WorkerCodec() = default;

  // Runs one task on the worker thread, with the codec lock held; the result is built in `env`,
  // the task's own environment. argv[0] is the handle the task was stored through.
  [[nodiscard]] virtual ERL_NIF_TERM run_task(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) = 0;
};

class Worker;
using WorkerType = nif::ResourceType<Worker>;

class Worker {
 public:
  // The one way to make a worker: a resource of `type` owning `codec`, its thread started.
  // Gives the handle term (a binary reading as `handle_text`, cut to its capacity), or nothing
  // when the resource, its locks or its thread cannot be made; the codec is then deleted.
  [[nodiscard]] static std::optional<ERL_NIF_TERM> start(ErlNifEnv* env, const WorkerType& type,
                                                         std::unique_ptr<WorkerCodec> codec,
                                                         std::string_view handle_text, std::string_view thread_name);

  // For the resource type's allocation only; start() is the creation path.
  Worker(std::unique_ptr<WorkerCodec> codec, std::string_view handle_text, std::string_view thread_name);
  // Stops the thread, then deletes the codec; the locks go with the members.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Stores a task and answers {ref, Ref}; {error, worker_stopped} when the worker does not run.
  [[nodiscard]] ERL_NIF_TERM schedule(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

  // Stops and joins the thread; a pending task is dropped unanswered. Safe to call repeatedly
  // and concurrently; the destructor's stop goes through here too.
  void stop();

  // Whether a stop was asked for.
  [[nodiscard]] bool stop_requested();

  // The codec as its own class, or null when this worker runs another kind.
  template <class C>
  [[nodiscard]] C* codec() const {
    return dynamic_cast<C*>(codec_.get());
  }

  // Held by the thread around each task; calls that act on the codec directly (flush,
  // reconfigure, overlays) take it too, so the two never overlap.
  [[nodiscard]] std::unique_lock<nif::Mutex> lock_codec() { return std::unique_lock<nif::Mutex>(codec_lock_); }

  [[nodiscard]] const std::string& thread_name() const { return thread_name_; }

 private:
  [[nodiscard]] bool valid() const { return mailbox_lock_.valid() && codec_lock_.valid(); }
  [[nodiscard]] bool start_thread(ErlNifEnv* env);
  void loop();
  [[nodiscard]] ERL_NIF_TERM run_locked(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

  std::unique_ptr<WorkerCodec> codec_;
  const std::string handle_text_;
  const std::string thread_name_;
  ErlNifPid owner_{};

  nif::Mutex mailbox_lock_;  // guards the mailbox and the stop flag
  std::condition_variable_any mailbox_changed_;
  bool stop_ = false;
  int pending_argc_ = 0;
  ERL_NIF_TERM argv_[kMaxTaskArgs] = {};
  ErlNifEnv* task_env_ = nullptr;  // pending task's environment, until the thread takes it
  ERL_NIF_TERM task_ref_ = 0;

  nif::Mutex codec_lock_;
  std::mutex join_lock_;  // serialises stop() callers so the thread is joined once
  std::thread thread_;
  // Set by the worker thread while it frees a task environment: if that drops the last
  // reference, the destructor runs on this very thread and flags that the worker is gone.
  std::atomic<bool*> released_flag_{nullptr};
};
