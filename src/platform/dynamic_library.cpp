#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace lvg::platform {

DynamicLibrary::DynamicLibrary(std::span<const char* const> names) {
  for (const char* name : names) {
    handle_ = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle_ != nullptr) {
      name_ = name;
      why_.clear();
      return;
    }
    if (why_.empty()) {
      const char* err = ::dlerror();  // NOLINT(concurrency-mt-unsafe): loaded under std::call_once
      why_ = err != nullptr ? err : std::string(name) + " cannot be loaded";
    }
  }
  if (why_.empty()) {
    why_ = "no library to load on this system";
  }
}

void* DynamicLibrary::symbol(const char* symbolName, bool required) {
  if (handle_ == nullptr) {
    return nullptr;
  }
  void* p = ::dlsym(handle_, symbolName);
  if (p == nullptr && required && why_.empty()) {
    why_ = name_ + " lacks " + symbolName;
  }
  return p;
}

}  // namespace lvg::platform
