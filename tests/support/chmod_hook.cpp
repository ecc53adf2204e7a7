#include "support/chmod_hook.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace lvg::testing {
namespace {

// The mount's mode while a FixedModes is alive; -1 when fchmod acts normally.
std::atomic<long> fixedMode{-1};

}  // namespace

FixedModes::FixedModes(mode_t mode) { fixedMode = static_cast<long>(mode); }

FixedModes::~FixedModes() { fixedMode = -1; }

}  // namespace lvg::testing

extern "C" int fchmod(int fd, mode_t mode) noexcept {
  const long fixed = lvg::testing::fixedMode.load();
  if (fixed < 0) {
    return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
  }
  // The file keeps the mount's mode, and the call still reports success.
  ::syscall(SYS_fchmod, fd, static_cast<mode_t>(fixed));
  return 0;
}
