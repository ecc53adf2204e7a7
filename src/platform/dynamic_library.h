// A system library opened at run time, for the ones only some commands need: the process starts
// without mapping and relocating them. Once opened, a library stays for the life of the process.
#pragma once

#include <span>
#include <string>

namespace lvg::platform {

class DynamicLibrary {
 public:
  // Opens the first of `names` the loader finds (RTLD_NOW | RTLD_LOCAL: every symbol bound at
  // once, none leaked). On failure ok() is false and why() tells the loader's reason for the
  // first name.
  explicit DynamicLibrary(std::span<const char* const> names);

  bool ok() const { return handle_ != nullptr && why_.empty(); }
  const std::string& why() const { return why_; }
  // The file name that was opened; empty when none was.
  const std::string& name() const { return name_; }

  // Binds `slot` to the function `name`; false (and why() set) when the library lacks it.
  template <class F>
  bool bind(const char* symbolName, F& slot) {
    slot = reinterpret_cast<F>(symbol(symbolName, true));
    return slot != nullptr;
  }
  // Binds `slot` when the library has `name` (a function a later version added); nullptr
  // otherwise, which the caller handles.
  template <class F>
  void bindOptional(const char* symbolName, F& slot) {
    slot = reinterpret_cast<F>(symbol(symbolName, false));
  }

 private:
  void* symbol(const char* symbolName, bool required);

  std::string name_;
  void* handle_ = nullptr;
  std::string why_;
};

}  // namespace lvg::platform
