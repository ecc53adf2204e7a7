// The prompt-file checks on arbitrary file contents: an accepted prompt is valid UTF-8,
// trimmed, and 1..4000 characters long; files over 64 KiB are always refused.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "commands/quote.h"
#include "util/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lvg;
  int fd = memfd_create("prompt", MFD_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  size_t off = 0;
  while (off < size) {
    ssize_t n = write(fd, data + off, size - off);
    if (n <= 0) {
      close(fd);
      return 0;
    }
    off += static_cast<size_t>(n);
  }
  static const util::Cancel never;
  auto r = commands::readPromptFile("/proc/self/fd/" + std::to_string(fd), never);
  close(fd);
  if (r) {
    CHECK(size <= commands::kMaxPromptFileBytes);
    CHECK(util::validUtf8(*r));
    CHECK(util::trim(*r) == *r);
    size_t n = util::countRunes(*r);
    CHECK(n >= 1 && n <= commands::kMaxPromptChars);
    std::string_view in(reinterpret_cast<const char*>(data), size);
    CHECK(in.find(*r) != std::string_view::npos);
  } else {
    CHECK(r.error().kind == util::ErrorKind::kPlain);
  }
  return 0;
}
