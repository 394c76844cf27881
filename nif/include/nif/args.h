// Typed argument readers: each gives the value, or nothing when the term is not of that type.
// A module turns a failed read into its own reply in one function (badarg for most).
//
//   const auto args = nif::read_args<ErlNifBinary, int>(env, argv);
//   if (!args) return bad_argument(env);
//   auto [data, pts] = *args;
#pragma once

#include <erl_nif.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

namespace nif {

template <class T>
struct Reader;  // a specialisation per readable type

// A reader over one enif_get_* function of the VM.
template <class T, int (*Get)(ErlNifEnv*, ERL_NIF_TERM, T*)>
struct EnifReader {
  static std::optional<T> read(ErlNifEnv* env, ERL_NIF_TERM t) {
    T v;
    return Get(env, t, &v) ? std::optional<T>(v) : std::nullopt;
  }
};

template <>
struct Reader<int> : EnifReader<int, enif_get_int> {};
template <>
struct Reader<unsigned> : EnifReader<unsigned, enif_get_uint> {};
template <>
struct Reader<int64_t> : EnifReader<ErlNifSInt64, enif_get_int64> {};
template <>
struct Reader<uint64_t> : EnifReader<ErlNifUInt64, enif_get_uint64> {};

// A float or an integer, as the host may send either.
template <>
struct Reader<double> {
  static std::optional<double> read(ErlNifEnv* env, ERL_NIF_TERM t) {
    double d;
    if (enif_get_double(env, t, &d))
      return d;
    ErlNifSInt64 i;
    if (enif_get_int64(env, t, &i))
      return static_cast<double>(i);
    return std::nullopt;
  }
};
// The atoms true and false.
template <>
struct Reader<bool> {
  static std::optional<bool> read(ErlNifEnv* env, ERL_NIF_TERM t) {
    char text[6];
    if (enif_get_atom(env, t, text, sizeof text, ERL_NIF_LATIN1) <= 0)
      return std::nullopt;
    if (text == std::string_view("true"))
      return true;
    if (text == std::string_view("false"))
      return false;
    return std::nullopt;
  }
};
// A binary (not an iolist), valid while the term is.
template <>
struct Reader<ErlNifBinary> : EnifReader<ErlNifBinary, enif_inspect_binary> {};
template <>
struct Reader<ErlNifPid> : EnifReader<ErlNifPid, enif_get_local_pid> {};

template <class T>
[[nodiscard]] std::optional<T> read(ErlNifEnv* env, ERL_NIF_TERM term) {
  return Reader<T>::read(env, term);
}

// The same, into *out, for checks written as a chain; *out is left alone on failure.
template <class T>
[[nodiscard]] bool read_into(ErlNifEnv* env, ERL_NIF_TERM term, T* out) {
  std::optional<T> v = Reader<T>::read(env, term);
  if (!v)
    return false;
  *out = *v;
  return true;
}

// One atom of a table mapped to its value; `atom` points at the module's atm_ handle, as the
// handles are only made at load.
template <class E>
struct AtomCase {
  const ERL_NIF_TERM* atom;
  E value;
};

template <class E, size_t N>
[[nodiscard]] std::optional<E> read_atom(ERL_NIF_TERM term, const AtomCase<E> (&table)[N]) {
  for (const AtomCase<E>& c : table) {
    if (enif_is_identical(term, *c.atom))
      return c.value;
  }
  return std::nullopt;
}

// Reads argv[0..n) as the listed types; nothing when any of them does not read.
template <class... Ts>
[[nodiscard]] std::optional<std::tuple<Ts...>> read_args(ErlNifEnv* env, const ERL_NIF_TERM argv[]) {
  return [&]<size_t... I>(std::index_sequence<I...>) -> std::optional<std::tuple<Ts...>> {
    std::tuple<std::optional<Ts>...> read_values{read<Ts>(env, argv[I])...};
    if (!(std::get<I>(read_values).has_value() && ...))
      return std::nullopt;
    return std::tuple<Ts...>{*std::get<I>(read_values)...};
  }(std::index_sequence_for<Ts...>{});
}

}  // namespace nif
