// Owners of process-independent environments and of binaries not yet handed to a term.
#pragma once

#include <erl_nif.h>

#include <cstddef>
#include <cstring>
#include <memory>

namespace nif {

struct EnvDeleter {
  void operator()(ErlNifEnv* env) const { enif_free_env(env); }
};
// A process-independent environment that is freed on every path.
using UniqueEnv = std::unique_ptr<ErlNifEnv, EnvDeleter>;

// Copies bytes into a fresh binary term; false when the binary cannot be allocated.
[[nodiscard]] inline bool make_binary(ErlNifEnv* env, const void* data, size_t size, ERL_NIF_TERM* out) {
  unsigned char* dst = enif_make_new_binary(env, size, out);
  if (dst == nullptr)
    return false;
  if (size != 0)
    std::memcpy(dst, data, size);
  return true;
}

// Releases an owned ErlNifBinary unless ownership moved to a term.
class OwnedBinary {
 public:
  OwnedBinary() = default;
  OwnedBinary(const OwnedBinary&) = delete;
  OwnedBinary& operator=(const OwnedBinary&) = delete;
  ~OwnedBinary() { reset(); }
  [[nodiscard]] bool alloc(size_t size) {
    reset();
    owned_ = enif_alloc_binary(size, &bin_) != 0;
    return owned_;
  }
  [[nodiscard]] bool realloc(size_t size) { return owned_ && enif_realloc_binary(&bin_, size) != 0; }
  void reset() {
    if (owned_)
      enif_release_binary(&bin_);
    owned_ = false;
  }
  unsigned char* data() { return bin_.data; }
  [[nodiscard]] size_t size() const { return bin_.size; }
  // Hands the binary to a term; the binary is no longer ours.
  [[nodiscard]] ERL_NIF_TERM release_to_term(ErlNifEnv* env) {
    owned_ = false;
    return enif_make_binary(env, &bin_);
  }

 private:
  ErlNifBinary bin_{};
  bool owned_ = false;
};

}  // namespace nif
