#include "platform/console.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#if defined(_WIN32)
// clang-format off: <windows.h> must come before the headers that build on it.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// clang-format on
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace lvg::platform {
namespace {

// Descriptors of what is no terminal: both ends of a pipe and the null device (which the C
// runtime's isatty takes for one on Windows: a character device).
struct NotTerminals {
  std::vector<int> fds;

  NotTerminals() {
#if defined(_WIN32)
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (::CreatePipe(&r, &w, nullptr, 0)) {
      fds.push_back(::_open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY));
      fds.push_back(::_open_osfhandle(reinterpret_cast<intptr_t>(w), _O_WRONLY));
    }
    HANDLE nul =
        ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (nul != INVALID_HANDLE_VALUE) {
      fds.push_back(::_open_osfhandle(reinterpret_cast<intptr_t>(nul), _O_RDWR));
    }
#else
    int p[2];
    if (::pipe(p) == 0) {
      fds.push_back(p[0]);
      fds.push_back(p[1]);
    }
    fds.push_back(::open("/dev/null", O_RDWR));
#endif
  }
  ~NotTerminals() {
    for (int fd : fds) {
#if defined(_WIN32)
      ::_close(fd);
#else
      ::close(fd);
#endif
    }
  }
  NotTerminals(const NotTerminals&) = delete;
  NotTerminals& operator=(const NotTerminals&) = delete;
};

TEST(Console, PipesAndTheNullDeviceAreNoTerminal) {
  NotTerminals n;
  ASSERT_EQ(n.fds.size(), 3u);
  n.fds.push_back(-1);
  for (int fd : n.fds) {
    ASSERT_TRUE(fd >= 0 || fd == -1);
    EXPECT_FALSE(isTerminal(fd)) << fd;
    EXPECT_FALSE(isControllingTerminal(fd)) << fd;
    EXPECT_FALSE(isForegroundTerminal(fd)) << fd;
    EXPECT_EQ(terminalColumns(fd), 0) << fd;
  }
}

TEST(Console, HiddenLineNeedsATerminal) {
  NotTerminals n;
  ASSERT_FALSE(n.fds.empty());
  std::string line = "left over";
  EXPECT_EQ(readHiddenLine(n.fds[0], line, {}), ENOTTY);
  EXPECT_EQ(readHiddenLine(-1, line, {}), EBADF);
}

}  // namespace
}  // namespace lvg::platform
