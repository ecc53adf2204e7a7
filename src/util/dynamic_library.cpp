/*
 * Loads a library with dlopen and looks up its symbols, keeping the first failure's text in why_.
 */
#include "util/dynamic_library.h"

#include <dlfcn.h>

namespace lvg::util {

DynamicLibrary::DynamicLibrary(const char* soname) : soname_(soname) {
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* err = ::dlerror();  // NOLINT(concurrency-mt-unsafe): loaded under std::call_once
    why_ = err != nullptr ? err : std::string(soname) + " cannot be loaded";
  }
}

void* DynamicLibrary::symbol(const char* name) {
  if (handle_ == nullptr) {
    return nullptr;
  }
  void* p = ::dlsym(handle_, name);
  // Only the first missing symbol is recorded, and ok() turns false once why_ is set.
  if (p == nullptr && why_.empty()) {
    why_ = std::string(soname_) + " lacks " + name;
  }
  return p;
}

}  // namespace lvg::util
