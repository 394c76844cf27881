// Test-only native library (module "nif_probe"): drives the tc_nif helpers from a real VM.
// Never installed.
#include <erl_nif.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "nif/args.h"
#include "nif/atoms.h"
#include "nif/functions.h"
#include "nif/mutex.h"
#include "nif/resource.h"

#define PROBE_ATOMS(X) X(ok, "ok") X(error, "error") X(red, "red") X(green, "green") X(timeout, "timeout")
NIF_DEFINE_ATOMS(PROBE_ATOMS)

#define PROBE_NIFS(X)                                                                     \
  X(counter_new0, 1, nif::kNormal) X(counter_get0, 1, nif::kNormal)                       \
  X(counter_dropped0, 0, nif::kNormal) X(destroyed0, 0, nif::kNormal)                     \
  X(read_args0, 5, nif::kNormal) X(mutex_handoff0, 0, nif::kDirtyCpu)
PROBE_NIFS(NIF_DECLARE_FUNCTION)

namespace {

std::atomic<int> destroyed{0};

class Counter {
 public:
  explicit Counter(int start) : value_(start) {}
  ~Counter() { destroyed.fetch_add(1); }
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;
  [[nodiscard]] int next() { return ++value_; }

 private:
  int value_;
};

nif::ResourceType<Counter> counter_type("probe_counter");
// A second type over the same class, so a handle of one is refused by the other.
nif::ResourceType<Counter> other_type("probe_other");

ERL_NIF_TERM bad_argument(ErlNifEnv* env) { return enif_make_badarg(env); }

enum class Colour { red, green };

bool open_types(ErlNifEnv* env) {
  nif_make_atoms(env, PROBE_ATOMS);
  return nif::open_resource_types(env, {&counter_type, &other_type});
}

int load(ErlNifEnv* env, void**, ERL_NIF_TERM) { return open_types(env) ? 0 : 1; }
int upgrade(ErlNifEnv* env, void**, void**, ERL_NIF_TERM) { return open_types(env) ? 0 : 1; }

ErlNifFunc funcs[] = {PROBE_NIFS(NIF_FUNCTION_ENTRY)};

}  // namespace

ERL_NIF_TERM counter_new0(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  const auto start = nif::read<int>(env, argv[0]);
  if (!start)
    return bad_argument(env);
  nif::Resource<Counter> counter = counter_type.make(*start);
  if (!counter)
    return enif_make_tuple2(env, atm_error, atm_error);
  return counter.term(env);
}

ERL_NIF_TERM counter_get0(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  Counter* counter = counter_type.get(env, argv[0]);
  if (counter == nullptr)
    return bad_argument(env);
  return enif_make_int(env, counter->next());
}

// Makes a counter and drops it without a term, as an error path does.
ERL_NIF_TERM counter_dropped0(ErlNifEnv*, int, const ERL_NIF_TERM[]) {
  { nif::Resource<Counter> counter = other_type.make(0); }
  return atm_ok;
}

ERL_NIF_TERM destroyed0(ErlNifEnv* env, int, const ERL_NIF_TERM[]) { return enif_make_int(env, destroyed.load()); }

// {Int, byte_size(Bin), Float, Bool, Colour} from (int, binary, number, boolean, red | green).
ERL_NIF_TERM read_args0(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  static const nif::AtomCase<Colour> kColours[] = {{&atm_red, Colour::red}, {&atm_green, Colour::green}};
  const auto args = nif::read_args<int, ErlNifBinary, double, bool>(env, argv);
  const auto colour = nif::read_atom(argv[4], kColours);
  if (!args || !colour)
    return bad_argument(env);
  const auto& [i, bin, d, b] = *args;
  return enif_make_tuple5(env, enif_make_int(env, i), enif_make_uint64(env, bin.size), enif_make_double(env, d),
                          b ? enif_make_atom(env, "true") : enif_make_atom(env, "false"),
                          *colour == Colour::red ? atm_red : atm_green);
}

// A thread waits on a condition_variable_any over nif::Mutex until this call hands it a value.
ERL_NIF_TERM mutex_handoff0(ErlNifEnv* env, int, const ERL_NIF_TERM[]) {
  nif::Mutex mutex("probe_mutex");
  if (!mutex.valid())
    return atm_error;
  std::condition_variable_any cond;
  int value = 0;
  int seen = 0;
  std::thread waiter([&] {
    std::unique_lock<nif::Mutex> lock(mutex);
    cond.wait(lock, [&] { return value != 0; });
    seen = value;
  });
  {
    std::lock_guard<nif::Mutex> lock(mutex);
    value = 42;
  }
  cond.notify_all();
  waiter.join();
  return enif_make_int(env, seen);
}

ERL_NIF_INIT(nif_probe, funcs, load, nullptr, upgrade, nullptr)
