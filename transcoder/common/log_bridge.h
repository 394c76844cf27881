// The log bridge: a process-wide libavutil log callback that forwards the lines of our log
// classes (and, when asked, of all libav classes) to a host process as
// {'$transcoder_log', Level, Line}, or to standard error when no process takes them.
//
// Only the software library installs it. Lines logged on host scheduler threads are handed to
// a forwarding thread, because a message may be sent without a caller environment only from
// threads the VM does not manage.
#pragma once

#include <erl_nif.h>

#include <cstdarg>

// Sets the logger process to undefined.
void av_load_logs(ErlNifEnv* env);
// True when the term is a local process id, which becomes the logger; else false, unchanged.
bool fetch_and_set_logger_pid(ErlNifEnv* env, ERL_NIF_TERM term);
void set_enable_ffmpeg_logs(int flag);
ERL_NIF_TERM atom_from_av_log_level(int level);
// Sends one line to the logger; true when it was sent. Callable from threads the VM does not
// manage only.
bool nif_log_handler(int level, const char* line);
void log_callback_null(void* context, int level, const char* format, va_list args);

// Installs the callback (starting the forwarding thread); idempotent.
void log_bridge_install();
// Restores libavutil's default callback if ours is the one installed, and stops the forwarder.
void log_bridge_uninstall();
