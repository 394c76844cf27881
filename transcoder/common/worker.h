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
  // Stops the worker and hands the codec to its thread, which frees it once its running task is
  // answered; never waits for the thread, so garbage collection and owner exits stay short.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Stores a task and answers {ref, Ref}; {error, worker_stopped} when the worker does not run.
  [[nodiscard]] ERL_NIF_TERM schedule(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

  // Stops taking tasks: a running task still finishes and is answered, a pending one is dropped
  // unanswered. Never waits for the thread. Safe to call repeatedly and concurrently.
  void stop();

  // Whether a stop was asked for.
  [[nodiscard]] bool stop_requested();

  // The codec as its own class, or null when this worker runs another kind. It lives as long
  // as the resource.
  template <class C>
  [[nodiscard]] C* codec() const {
    return dynamic_cast<C*>(core_->codec.get());
  }

  // Held by the thread around each task; calls that act on the codec directly (flush,
  // reconfigure, overlays) take it too, so the two never overlap.
  [[nodiscard]] std::unique_lock<nif::Mutex> lock_codec() { return std::unique_lock<nif::Mutex>(core_->codec_lock); }

  [[nodiscard]] const std::string& thread_name() const { return core_->thread_name; }

  // Waits for every worker thread still finishing after its resource went. The library's unload
  // calls it: their code must stay mapped until they end.
  static void join_finishing();

 private:
  // What the thread works on. The thread holds it too, so it outlives the resource while the
  // thread finishes.
  struct Core {
    Core(std::unique_ptr<WorkerCodec> codec, std::string_view handle_text, std::string_view thread_name);

    std::unique_ptr<WorkerCodec> codec;
    const std::string handle_text;
    const std::string thread_name;
    ErlNifPid owner{};

    nif::Mutex mailbox_lock;  // guards the mailbox and the two flags
    std::condition_variable_any mailbox_changed;
    bool stop = false;
    bool released = false;  // the resource is gone: the thread frees the codec and ends
    bool running = false;   // the thread was started
    int pending_argc = 0;
    ERL_NIF_TERM argv[kMaxTaskArgs] = {};
    ErlNifEnv* task_env = nullptr;  // pending task's environment, until the thread takes it
    ERL_NIF_TERM task_ref = 0;

    nif::Mutex codec_lock;
  };

  [[nodiscard]] bool valid() const { return core_->mailbox_lock.valid() && core_->codec_lock.valid(); }
  [[nodiscard]] bool start_thread(ErlNifEnv* env);
  static void loop(std::shared_ptr<Core> core);
  static void finish(Core& core);

  std::shared_ptr<Core> core_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> done_;  // set by the thread as its last step
};
