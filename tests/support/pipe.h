// An anonymous pipe of the system's own kind, both ends owned, for the tests of the waits on
// input: pipe(2) on POSIX (blocking ends), CreatePipe on Windows (whose reads always wait).
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <string_view>

#include "platform/files.h"

namespace lvg::testing {

struct Pipe {
  platform::File reader;
  platform::File writer;

  // False when the system made no pipe.
  bool open() {
#if defined(_WIN32)
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!::CreatePipe(&r, &w, nullptr, 0)) {
      return false;
    }
    reader.reset(r);
    writer.reset(w);
#else
    int fds[2];
    if (::pipe(fds) != 0) {
      return false;
    }
    reader.reset(fds[0]);
    writer.reset(fds[1]);
#endif
    return true;
  }

  bool write(std::string_view bytes) const {
    return platform::writeSome(writer.get(), bytes.data(), bytes.size()) ==
           static_cast<ptrdiff_t>(bytes.size());
  }
};

}  // namespace lvg::testing
