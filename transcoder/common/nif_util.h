// Small helpers over erl_nif shared by every library.
#pragma once

#include <erl_nif.h>

#include <cstddef>
#include <cstring>
#include <memory>

struct EnvDeleter {
  void operator()(ErlNifEnv* env) const { enif_free_env(env); }
};
// A process-independent environment that is freed on every path.
using UniqueEnv = std::unique_ptr<ErlNifEnv, EnvDeleter>;

template <class T>
T* get_resource(ErlNifEnv* env, ERL_NIF_TERM term, ErlNifResourceType* type) {
  void* obj = nullptr;
  if (type == nullptr || !enif_get_resource(env, term, type, &obj))
    return nullptr;
  return static_cast<T*>(obj);
}

// Copies bytes into a fresh binary term; an allocation failure gives a false result.
inline bool make_binary(ErlNifEnv* env, const void* data, size_t size, ERL_NIF_TERM* out) {
  unsigned char* dst = enif_make_new_binary(env, size, out);
  if (dst == nullptr)
    return false;
  if (size != 0)
    std::memcpy(dst, data, size);
  return true;
}

// Holds an erl_nif mutex for a scope; a null mutex (one never created) is not locked.
class EnifMutexGuard {
 public:
  explicit EnifMutexGuard(ErlNifMutex* mutex) : mutex_(mutex) {
    if (mutex_ != nullptr)
      enif_mutex_lock(mutex_);
  }
  ~EnifMutexGuard() {
    if (mutex_ != nullptr)
      enif_mutex_unlock(mutex_);
  }
  EnifMutexGuard(const EnifMutexGuard&) = delete;
  EnifMutexGuard& operator=(const EnifMutexGuard&) = delete;

 private:
  ErlNifMutex* mutex_;
};

// Releases an owned ErlNifBinary unless ownership moved to a term.
class OwnedBinary {
 public:
  OwnedBinary() = default;
  OwnedBinary(const OwnedBinary&) = delete;
  OwnedBinary& operator=(const OwnedBinary&) = delete;
  ~OwnedBinary() {
    if (owned_)
      enif_release_binary(&bin_);
  }
  bool alloc(size_t size) {
    reset();
    owned_ = enif_alloc_binary(size, &bin_) != 0;
    return owned_;
  }
  bool realloc(size_t size) { return owned_ && enif_realloc_binary(&bin_, size) != 0; }
  void reset() {
    if (owned_)
      enif_release_binary(&bin_);
    owned_ = false;
  }
  unsigned char* data() { return bin_.data; }
  size_t size() const { return bin_.size; }
  // Hands the binary to a term; the binary is no longer ours.
  ERL_NIF_TERM release_to_term(ErlNifEnv* env) {
    owned_ = false;
    return enif_make_binary(env, &bin_);
  }

 private:
  ErlNifBinary bin_{};
  bool owned_ = false;
};
