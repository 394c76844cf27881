// Entry of module "avcodec": function table, load hooks, log controls and close0_nif.
#include <erl_nif.h>

#include <initializer_list>
#include <optional>

extern "C" {
#include <libavutil/log.h>
}

#include "avcodec_atoms.h"
#include "avcodec_nifs.h"
#include "avcodec_resources.h"
#include "decoder.h"
#include "log_bridge.h"
#include "nif/args.h"
#include "nif/resource.h"
#include "worker.h"

WorkerType decoder_workers("decode_resource");
WorkerType encoder_workers("encode_resource");
WorkerType asplit_workers("asplit_resource");
nif::ResourceType<ZeroCopyAvFrame> zero_copy_frames("zero_copy_resource");

namespace {

// Every resource type of the library, opened at load and again at every upgrade: the new code
// takes the types over, so they outlive the purge of the old code.
bool open_resource_types(ErlNifEnv* env) {
  return nif::open_resource_types(env, {&decoder_workers, &encoder_workers, &asplit_workers, &zero_copy_frames});
}

// Every step is idempotent, so a code upgrade from another build of the library can rerun them.
int load_steps(ErlNifEnv* env) {
  avcodec_make_atoms(env);
  if (!open_resource_types(env))
    return 1;
  av_load_logs(env);
  av_log_set_flags(AV_LOG_SKIP_REPEATED);
  log_bridge_install();
  return 0;
}

// Module instances (old and current code) using this copy of the library: the log bridge is
// removed when the last of them is purged.
int instances = 0;

int load(ErlNifEnv* env, void**, ERL_NIF_TERM) {
  const int rc = load_steps(env);
  instances += rc == 0;
  return rc;
}

int reload(ErlNifEnv*, void**, ERL_NIF_TERM) { return 0; }

// New code over this same library instance keeps its state, the host's logger included, but
// takes the resource types over; a different build of the library starts with none and runs
// the load steps.
int upgrade(ErlNifEnv* env, void**, void**, ERL_NIF_TERM) {
  if (instances > 0) {
    if (!open_resource_types(env))
      return 1;
    ++instances;
    return 0;
  }
  return load(env, nullptr, 0);
}

void unload(ErlNifEnv*, void*) {
  Worker::join_finishing();  // their code must stay mapped until they end
  if (--instances == 0)
    log_bridge_uninstall();
}

}  // namespace

ERL_NIF_TERM nif_loaded(ErlNifEnv*, int, const ERL_NIF_TERM[]) { return atm_true; }

ERL_NIF_TERM set_loglevel0(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  static const nif::AtomCase<int> kLevels[] = {
      {&atm_quiet, AV_LOG_QUIET}, {&atm_panic, AV_LOG_PANIC},     {&atm_fatal, AV_LOG_FATAL},
      {&atm_error, AV_LOG_ERROR}, {&atm_warning, AV_LOG_WARNING}, {&atm_info, AV_LOG_INFO},
      {&atm_verbose, AV_LOG_VERBOSE}, {&atm_debug, AV_LOG_DEBUG},
  };
  const std::optional<int> level = nif::read_atom(argv[0], kLevels);
  if (!level)
    return enif_make_badarg(env);
  av_log_set_level(*level);
  return atm_true;
}

ERL_NIF_TERM enable_ffmpeg_logs0(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  const std::optional<bool> enable = nif::read<bool>(env, argv[0]);
  if (!enable)
    return enif_make_badarg(env);
  set_enable_ffmpeg_logs(*enable ? 1 : 0);
  return atm_true;
}

ERL_NIF_TERM set_logger_pid0(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  if (!fetch_and_set_logger_pid(env, argv[0]))
    return enif_make_badarg(env);
  return atm_ok;
}

ERL_NIF_TERM close0_nif(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  for (const WorkerType* type : {&decoder_workers, &encoder_workers, &asplit_workers}) {
    if (Worker* w = type->get(env, argv[0]); w != nullptr) {
      w->stop();
      return atm_ok;
    }
  }
  return atm_false;
}

namespace {
ErlNifFunc nif_funcs[] = {AVCODEC_NIFS(NIF_FUNCTION_ENTRY)};
}  // namespace

ERL_NIF_INIT(avcodec, nif_funcs, load, reload, upgrade, unload)
