// The CPU twins the stand-in resolves kernel names against. Each twin source includes one
// kernel file and registers its kernels with TC_TWIN; the parameter sizes are checked against
// the PTX entry of the same name when a module is loaded.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace cuda_twin {

using AnyKernel = void (*)();

struct Twin {
  std::string name;
  AnyKernel kernel = nullptr;
  void (*invoke)(AnyKernel kernel, void** params) = nullptr;
  std::vector<size_t> param_sizes;
};

template <class... A, size_t... I>
void invoke_with(void (*kernel)(A...), void** params, std::index_sequence<I...>) {
  kernel(*static_cast<A*>(params[I])...);
}

template <class... A>
Twin make_twin(const char* name, void (*kernel)(A...)) {
  Twin t;
  t.name = name;
  t.kernel = reinterpret_cast<AnyKernel>(kernel);
  t.invoke = [](AnyKernel k, void** params) {
    invoke_with(reinterpret_cast<void (*)(A...)>(k), params, std::index_sequence_for<A...>{});
  };
  t.param_sizes = {sizeof(A)...};
  return t;
}

void register_twin(Twin twin);
const Twin* find_twin(const std::string& name);

struct TwinRegistrar {
  explicit TwinRegistrar(Twin twin) { register_twin(std::move(twin)); }
};

}  // namespace cuda_twin

#define TC_TWIN(kernel) \
  static const cuda_twin::TwinRegistrar twin_registrar_##kernel{cuda_twin::make_twin(#kernel, &kernel)}
