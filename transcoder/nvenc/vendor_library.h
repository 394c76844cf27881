// A vendor library that comes with the driver or the toolkit rather than with us: opened by name
// once, for the life of the process, and its entries resolved; every missing one is logged.
#pragma once

#include <dlfcn.h>

#include "log_class.h"

class VendorLibrary {
 public:
  explicit VendorLibrary(const char* name) : name_(name), handle_(dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr)
      TC_LOG(AV_LOG_ERROR, "fail load %s\n", name_);
  }
  VendorLibrary(const VendorLibrary&) = delete;
  VendorLibrary& operator=(const VendorLibrary&) = delete;

  // Looks up `symbol` into `out`; a miss is remembered for complete().
  template <class Fn>
  void resolve(const char* symbol, Fn* out) {
    *out = handle_ != nullptr ? reinterpret_cast<Fn>(dlsym(handle_, symbol)) : nullptr;
    if (handle_ != nullptr && *out == nullptr) {
      TC_LOG(AV_LOG_ERROR, "fail load sym %s from %s\n", symbol, name_);
      missing_ = true;
    }
  }

  // True when the library and every entry were found; otherwise the library is closed again.
  [[nodiscard]] bool complete() {
    if (handle_ != nullptr && !missing_)
      return true;
    if (handle_ != nullptr)
      dlclose(handle_);
    handle_ = nullptr;
    return false;
  }

 private:
  const char* name_;
  void* handle_;
  bool missing_ = false;
};
