// The CPU twins of kernels: registered by the twin libraries as they load, looked up by name
// when a module's PTX is read.
#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "standin_state.h"
#include "twin_table.h"

namespace standin {

namespace {

struct TwinTable {
  std::mutex mutex;
  std::map<std::string, cuda_twin::Twin> twins;
};

TwinTable& table() {
  static auto* t = new TwinTable();  // twins register from static constructors of other libraries
  return *t;
}

}  // namespace

void load_twin_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* list = std::getenv("TC_CUDA_TWINS");
    if (list == nullptr)
      return;
    const std::string paths = list;
    size_t begin = 0;
    while (begin <= paths.size()) {
      size_t end = paths.find(':', begin);
      if (end == std::string::npos)
        end = paths.size();
      const std::string path = paths.substr(begin, end - begin);
      if (!path.empty() && dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        const char* why = dlerror();
        record_violation("twin library " + path + ": " + (why != nullptr ? why : "not loaded"), false);
      }
      begin = end + 1;
    }
  });
}

const cuda_twin::Twin* find_twin(const std::string& name) {
  TwinTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.twins.find(name);
  return it == t.twins.end() ? nullptr : &it->second;
}

}  // namespace standin

namespace cuda_twin {

void register_twin(Twin twin) {
  standin::TwinTable& t = standin::table();
  std::lock_guard<std::mutex> lock(t.mutex);
  std::string name = twin.name;
  t.twins[name] = std::move(twin);
}

}  // namespace cuda_twin
