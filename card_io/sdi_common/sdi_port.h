// Pieces both SDI modules build their ports from: replies, the owner's notice, the card attach
// that starts every attach0, and the probe that waits for a port another holder has.
#pragma once

#include <erl_nif.h>

#include <chrono>
#include <initializer_list>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "dtapi.h"
#include "nif/binary.h"
#include "port_users.h"
#include "sdi_atoms.h"

// Samples per second of every SDI audio channel, played or captured.
inline constexpr int kSdiAudioRate = 48000;

inline ERL_NIF_TERM sdi_make_map(ErlNifEnv* env, std::initializer_list<std::pair<ERL_NIF_TERM, ERL_NIF_TERM>> pairs) {
  ERL_NIF_TERM map = enif_make_new_map(env);
  for (const auto& [k, v] : pairs)
    enif_make_map_put(env, map, k, v, &map);
  return map;
}

// A presentation time: a float term only, as both modules have always taken it.
[[nodiscard]] inline std::optional<double> sdi_read_pts(ErlNifEnv* env, ERL_NIF_TERM term) {
  double pts = 0;
  return enif_get_double(env, term, &pts) ? std::optional<double>(pts) : std::nullopt;
}

inline ERL_NIF_TERM sdi_error(ErlNifEnv* env, ERL_NIF_TERM reason) {
  return enif_make_tuple2(env, atm_error, reason);
}

// {error, #{reason => Step, dtapi_ret => Code}}
inline ERL_NIF_TERM sdi_kit_error(ErlNifEnv* env, ERL_NIF_TERM step, uint32_t code) {
  return sdi_error(env, sdi_make_map(env, {{atm_reason, step}, {atm_dtapi_ret, enif_make_uint(env, code)}}));
}

// The process that attached a port died: the owner hears the bare atom destroy_me; the port
// lives on.
inline void notify_owner_destroy(const ErlNifPid& owner) {
  nif::UniqueEnv env(enif_alloc_env());
  if (env)
    enif_send(nullptr, &owner, env.get(), atm_destroy_me);
}

// The first steps of attach0: monitor the calling process as the port's caller and attach the
// card by serial number. Answers the error reply when one fails.
template <class R>
std::optional<ERL_NIF_TERM> sdi_attach_card(ErlNifEnv* env, R* res, int64_t serial) {
  if (!enif_self(env, &res->caller) || enif_monitor_process(env, res, &res->caller, nullptr) != 0)
    return sdi_error(env, atm_enomem);
  res->device = new (std::nothrow) Dtapi::DtDevice;
  if (res->device == nullptr)
    return sdi_error(env, atm_enomem);
  if (Dtapi::DtResult r = res->device->AttachToSerial(serial); r != 0)
    return sdi_kit_error(env, atm_attach_to_serail, r);
  return std::nullopt;
}

// Asks whether a port is free up to ten times, a second apart, while another channel holds it;
// the real attach that follows answers for the port.
template <class Probe>
void sdi_wait_for_port(Probe&& probe) {
  constexpr int kAttempts = 10;
  constexpr auto kPause = std::chrono::seconds(1);
  for (int i = 0; i < kAttempts && probe() == Dtapi::Code::IN_USE; ++i)
    std::this_thread::sleep_for(kPause);
}

// Leaves a channel attached to a port without state of an earlier holder: reset, empty FIFO,
// no flags. 0 or the kit's code.
template <class Channel>
Dtapi::DtResult sdi_clear_channel(Channel& channel) {
  if (Dtapi::DtResult r = channel.Reset(Dtapi::ResetMode::ALL); r != 0)
    return r;
  if (Dtapi::DtResult r = channel.ClearFifo(); r != 0)
    return r;
  return channel.ClearFlags(-1);
}

// stop0: stops the port's engine; the kit's answer is not the host's concern.
template <class R, void (*Release)(R*)>
ERL_NIF_TERM sdi_stop(ErlNifEnv* env, R* res) {
  PortCall<R, Release> use(res);
  if (!use || res->engine == nullptr)
    return enif_make_badarg(env);
  res->engine->Stop();
  return atm_ok;
}

// destroy0: releases the port now, or leaves that to the call that still uses it. A handle
// stays a valid term; destroy0 answers ok again and the other calls raise badarg.
template <class R, void (*Release)(R*)>
ERL_NIF_TERM sdi_destroy(ErlNifEnv* env, R* res) {
  if (res == nullptr)
    return enif_make_badarg(env);
  if (res->users.release())
    Release(res);
  return atm_ok;
}
