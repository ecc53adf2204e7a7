// A system library opened at run time, for the ones only some commands need: the process starts
// without mapping and relocating them. Once opened, a library stays for the life of the process.
#pragma once

#include <string>

namespace lvg::util {

class DynamicLibrary {
 public:
  // Opens `soname` (RTLD_NOW | RTLD_LOCAL: every symbol bound at once, none leaked). On failure
  // ok() is false and why() tells the loader's reason.
  explicit DynamicLibrary(const char* soname);

  bool ok() const { return handle_ != nullptr && why_.empty(); }
  const std::string& why() const { return why_; }

  // Binds `slot` to the function `name`; false (and why() set) when the library lacks it.
  template <class F>
  bool bind(const char* name, F& slot) {
    slot = reinterpret_cast<F>(symbol(name));
    return slot != nullptr;
  }

 private:
  void* symbol(const char* name);

  const char* soname_;
  void* handle_ = nullptr;
  std::string why_;
};

}  // namespace lvg::util
