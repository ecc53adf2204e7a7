#include "platform/dynamic_library.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace lvg::platform {

#if defined(_WIN32)

// Windows: libcurl is linked with the program and the digest is BCrypt's, so nothing is opened at
// run time and nothing is looked for beside the program (no LoadLibrary). Every library is
// reported as not available.
DynamicLibrary::DynamicLibrary(std::span<const char* const> names) {
  why_ = names.empty() ? "no library is opened at run time on Windows"
                       : std::string(names[0]) + " is not available: no library is opened at " +
                             "run time on Windows";
}

void* DynamicLibrary::symbol(const char*, bool) { return nullptr; }

#else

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

#endif

}  // namespace lvg::platform
