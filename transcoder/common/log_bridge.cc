#include "log_bridge.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "atoms.h"
#include "log_class.h"

namespace {

constexpr size_t kLineCapacity = 1024;  // a line carries at most 1023 characters
constexpr size_t kForwardQueueLimit = 4096;  // lines beyond this while the host lags are dropped

// The logger's pid term (a local pid is an immediate term, valid in any environment); 0 = none.
std::atomic<ERL_NIF_TERM> logger_pid{0};
std::atomic<int> forward_libav{0};

std::mutex prefix_mutex;
int print_prefix = 1;

// Probe class: lets an unloading instance tell whether its own callback is the installed one.
constexpr const char* kProbeClassName = "transcoder_log_probe";
const AVClass probe_class = {
    .class_name = kProbeClassName,
    .item_name = av_default_item_name,
    .option = nullptr,
    .version = LIBAVUTIL_VERSION_INT,
};
struct ProbeContext {
  const AVClass* av_class;
} probe_context{&probe_class};
thread_local bool probe_seen = false;
constexpr int kProbeLevel = 0x7fffffff;  // above any level: libavutil's default logger drops it

struct Line {
  ERL_NIF_TERM logger;  // the logger when the line was logged
  int level;
  std::string text;
};

bool send_line(ERL_NIF_TERM logger, int level, const char* line);

// Carries lines from host scheduler threads to a thread that may send without an environment.
class Forwarder {
 public:
  void start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable())
      return;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!thread_.joinable())
        return;
      stop_ = true;
    }
    cond_.notify_all();
    thread_.join();
  }
  // False when the forwarder is not running or its queue is full.
  bool push(ERL_NIF_TERM logger, int level, const char* text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!thread_.joinable() || stop_ || queue_.size() >= kForwardQueueLimit)
        return false;
      queue_.push_back(Line{logger, level, text});
    }
    cond_.notify_one();
    return true;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cond_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty())
        return;  // stopping, everything delivered
      Line line = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (!send_line(line.logger, line.level, line.text.c_str()))
        std::fprintf(stderr, "%s\r\n", line.text.c_str());
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<Line> queue_;
  std::thread thread_;
  bool stop_ = false;
};

// Never destroyed: a VM that halts does not unload us, and the thread must not meet a
// destroyed queue at exit.
Forwarder& forwarder = *new Forwarder;

bool is_own_line(void* context) {
  if (context == nullptr)
    return false;
  const AVClass* cls = *static_cast<const AVClass**>(context);
  return cls != nullptr && cls->class_name != nullptr &&
         std::strcmp(cls->class_name, kTranscoderLogClassName) == 0;
}

bool is_probe(void* context) {
  if (context == nullptr)
    return false;
  const AVClass* cls = *static_cast<const AVClass**>(context);
  return cls != nullptr && cls->class_name != nullptr && std::strcmp(cls->class_name, kProbeClassName) == 0;
}

}  // namespace

void av_load_logs(ErlNifEnv*) { logger_pid.store(0); }

bool fetch_and_set_logger_pid(ErlNifEnv* env, ERL_NIF_TERM term) {
  ErlNifPid pid;
  if (!enif_get_local_pid(env, term, &pid))
    return false;
  logger_pid.store(enif_make_pid(env, &pid));
  return true;
}

void set_enable_ffmpeg_logs(int flag) { forward_libav.store(flag); }

ERL_NIF_TERM atom_from_av_log_level(int level) {
  switch (level) {
    case AV_LOG_QUIET: return atm_quiet;
    case AV_LOG_PANIC: return atm_panic;
    case AV_LOG_FATAL: return atm_fatal;
    case AV_LOG_ERROR: return atm_error;
    case AV_LOG_WARNING: return atm_warning;
    case AV_LOG_INFO: return atm_info;
    case AV_LOG_VERBOSE: return atm_verbose;
    case AV_LOG_DEBUG: return atm_debug;
    default: return atm_unknown;
  }
}

bool nif_log_handler(int level, const char* line) { return send_line(logger_pid.load(), level, line); }

namespace {
bool send_line(ERL_NIF_TERM pid_term, int level, const char* line) {
  if (pid_term == 0)
    return false;
  ErlNifEnv* env = enif_alloc_env();
  if (env == nullptr)
    return false;
  ErlNifPid pid;
  bool sent = false;
  if (enif_get_local_pid(env, pid_term, &pid)) {
    const ERL_NIF_TERM text = enif_make_string_len(env, line, std::strlen(line), ERL_NIF_LATIN1);
    const ERL_NIF_TERM msg = enif_make_tuple3(env, atm_transcoder_log, atom_from_av_log_level(level), text);
    sent = enif_send(nullptr, &pid, env, msg) != 0;
  }
  enif_free_env(env);
  return sent;
}
}  // namespace

void log_callback_null(void* context, int level, const char* format, va_list args) {
  if (is_probe(context)) {
    probe_seen = true;
    return;
  }
  if (!is_own_line(context) && forward_libav.load() == 0)
    return;
  if (level > av_log_get_level())
    return;

  char line[kLineCapacity];
  {
    std::lock_guard<std::mutex> lock(prefix_mutex);
    va_list copy;
    va_copy(copy, args);
    av_log_format_line(context, level, format, copy, line, sizeof line, &print_prefix);
    va_end(copy);
  }

  // Host scheduler threads may not send without their caller's environment: hand the line on.
  bool delivered;
  if (enif_thread_type() == ERL_NIF_THR_UNDEFINED) {
    delivered = nif_log_handler(level, line);
  } else {
    const ERL_NIF_TERM logger = logger_pid.load();
    delivered = logger != 0 && forwarder.push(logger, level, line);
  }
  if (!delivered)
    std::fprintf(stderr, "%s\r\n", line);
}

void log_bridge_install() {
  forwarder.start();
  av_log_set_callback(log_callback_null);
}

void log_bridge_uninstall() {
  // Another instance of the library (a code upgrade) may have installed its callback since;
  // only ours is replaced, so theirs keeps working after we are unloaded.
  probe_seen = false;
  av_log(&probe_context, kProbeLevel, "%s", "");
  if (probe_seen)
    av_log_set_callback(av_log_default_callback);
  forwarder.stop();
}
