#include "worker.h"

#include <pthread.h>

#include <cstring>

#include "atoms.h"
#include "log_class.h"

namespace {

std::string cut(std::string_view text, size_t capacity) { return std::string(text.substr(0, capacity)); }

}  // namespace

Worker::Worker(std::unique_ptr<WorkerCodec> codec, std::string_view handle_text, std::string_view thread_name)
    : codec_(std::move(codec)),
      handle_text_(cut(handle_text, kHandleTextCapacity)),
      thread_name_(cut(thread_name, kThreadNameCapacity - 1)),
      mailbox_lock_((thread_name_ + "_mutex").c_str()),
      codec_lock_((thread_name_ + "_task").c_str()) {}

Worker::~Worker() {
  stop();
  codec_.reset();  // before the locks, which the codec's teardown may not outlive
}

std::optional<ERL_NIF_TERM> Worker::start(ErlNifEnv* env, const WorkerType& type, std::unique_ptr<WorkerCodec> codec,
                                          std::string_view handle_text, std::string_view thread_name) {
  nif::Resource<Worker> w = type.make(std::move(codec), handle_text, thread_name);
  if (!w)
    return std::nullopt;  // the codec went with the arguments
  if (!w->valid()) {
    TC_LOG(AV_LOG_ERROR, "init_worker: error mutex_create\n");
    return std::nullopt;
  }
  if (!w->start_thread(env))
    return std::nullopt;
  return w.binary_term(env, w->handle_text_.data(), w->handle_text_.size());
}

bool Worker::start_thread(ErlNifEnv* env) {
  enif_self(env, &owner_);
  try {
    thread_ = std::thread(&Worker::loop, this);
  } catch (const std::exception&) {
    TC_LOG(AV_LOG_ERROR, "init_worker: error thread_create\n");
    return false;
  }
  return true;
}

ERL_NIF_TERM Worker::run_locked(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
  std::lock_guard<nif::Mutex> codec_guard(codec_lock_);
  return codec_->run_task(env, argc, argv);
}

void Worker::loop() {
  if (!thread_name_.empty())
    pthread_setname_np(pthread_self(), thread_name_.c_str());

  for (;;) {
    std::unique_lock<nif::Mutex> lock(mailbox_lock_);
    mailbox_changed_.wait(lock, [this] { return pending_argc_ != 0 || stop_; });
    if (stop_)
      return;
    // Take our own copy: a task stored while this one runs must not change its arguments.
    const int argc = pending_argc_;
    ERL_NIF_TERM argv[kMaxTaskArgs];
    std::memcpy(argv, argv_, sizeof argv);
    ErlNifEnv* env = std::exchange(task_env_, nullptr);
    const ERL_NIF_TERM ref = task_ref_;
    const ErlNifPid owner = owner_;
    pending_argc_ = 0;
    lock.unlock();

    const ERL_NIF_TERM result = run_locked(env, argc, argv);
    // A dead owner makes the send fail; the reply is dropped and the worker goes on.
    enif_send(nullptr, &owner, env, enif_make_tuple2(env, ref, result));

    // Freeing the environment may drop the last reference to the resource; its destructor
    // then runs right here and the worker must not be touched afterwards.
    bool released = false;
    released_flag_.store(&released);
    enif_free_env(env);
    if (released)
      return;
    released_flag_.store(nullptr);
  }
}

ERL_NIF_TERM Worker::schedule(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
  if (argc < 0 || argc > kMaxTaskArgs)
    return enif_make_badarg(env);

  const ERL_NIF_TERM ref = enif_make_ref(env);
  ErlNifEnv* discarded = nullptr;
  {
    std::lock_guard<nif::Mutex> lock(mailbox_lock_);
    if (stop_ || !thread_.joinable())
      return enif_make_tuple2(env, atm_error, atm_worker_stopped);
    ErlNifEnv* task_env = enif_alloc_env();
    if (task_env == nullptr)
      return enif_make_tuple2(env, atm_error, enif_make_atom(env, "enomem"));
    // A task not yet taken is replaced and never answered.
    discarded = task_env_;
    for (int i = 0; i < argc; ++i)
      argv_[i] = enif_make_copy(task_env, argv[i]);
    pending_argc_ = argc;
    task_env_ = task_env;
    task_ref_ = enif_make_copy(task_env, ref);
  }
  mailbox_changed_.notify_all();

  // Outside the lock: the discarded environment may hold references to resources.
  if (discarded != nullptr)
    enif_free_env(discarded);
  return enif_make_tuple2(env, atm_ref, ref);
}

bool Worker::stop_requested() {
  std::lock_guard<nif::Mutex> lock(mailbox_lock_);
  return stop_;
}

void Worker::stop() {
  if (!valid())
    return;
  {
    std::lock_guard<nif::Mutex> lock(mailbox_lock_);
    stop_ = true;
  }
  mailbox_changed_.notify_all();

  {
    std::lock_guard<std::mutex> join(join_lock_);
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        // The destructor runs on the worker thread itself (a task held the last handle):
        // the loop ends right after this returns, so let the thread go instead of joining it.
        thread_.detach();
        if (bool* released = released_flag_.load(); released != nullptr)
          *released = true;
      } else {
        thread_.join();
      }
    }
  }

  ErlNifEnv* pending = nullptr;
  {
    std::lock_guard<nif::Mutex> lock(mailbox_lock_);
    pending = std::exchange(task_env_, nullptr);
    pending_argc_ = 0;
  }
  if (pending != nullptr)
    enif_free_env(pending);
}
