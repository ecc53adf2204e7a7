/*
 * Replaces mkdir and mkdirat in the test binary: each makes the system call directly, then, while
 * an AfterMkdir is alive, runs its action once, right after the first successful creation of a
 * path ending in the armed suffix. All state lives in the single global Armed.
 */
#include "support/mkdir_hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string_view>
#include <utility>

namespace lvg::testing {
namespace {

struct Armed {
  std::string suffix;
  std::function<void()> act;
  bool fired = false;
};
Armed* armed = nullptr;

// Failed calls never fire; fired limits the action to one run.
int created(int rc, const char* path) {
  if (rc == 0 && armed != nullptr && !armed->fired && armed->act &&
      std::string_view(path).ends_with(armed->suffix)) {
    armed->fired = true;
    // Disarmed first: the action may create directories of its own.
    std::function<void()> act = std::exchange(armed->act, nullptr);
    act();
  }
  return rc;
}

}  // namespace

AfterMkdir::AfterMkdir(std::string suffix, std::function<void()> act) {
  armed = new Armed{std::move(suffix), std::move(act)};
}

AfterMkdir::~AfterMkdir() {
  delete armed;
  armed = nullptr;
}

bool AfterMkdir::fired() const { return armed != nullptr && armed->fired; }

}  // namespace lvg::testing

extern "C" int mkdirat(int dirFd, const char* path, mode_t mode) noexcept {
  int rc = static_cast<int>(::syscall(SYS_mkdirat, dirFd, path, mode));
  return lvg::testing::created(rc, path);
}

extern "C" int mkdir(const char* path, mode_t mode) noexcept {
  // mkdirat relative to AT_FDCWD resolves the path as mkdir would.
  int rc = static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, path, mode));
  return lvg::testing::created(rc, path);
}
