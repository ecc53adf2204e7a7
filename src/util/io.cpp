/*
 * Implements the byte streams declared in util/io.h: descriptor readers and writers that retry
 * calls interrupted by a signal, an in-memory reader, and a buffered reader over any Reader.
 * BufferedReader keeps a window start_..end_ into its own buffer and refills it from the source
 * only when it is empty. Both read() and readLine() take bytes from that window, so calls to them
 * can be mixed.
 */
#include "util/io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/process.h"
#include "platform/streams.h"
#include "util/fs.h"

namespace lvg::util {

// Retries while the call is interrupted by a signal (EINTR). Any other failure is stored in err_
// for errorText() and reported as -1.
ssize_t FdReader::read(char* buf, size_t len) {
  for (;;) {
    ssize_t n = platform::readStream(fd_, buf, len);
    if (n >= 0) {
      return n;
    }
    if (errno != EINTR) {
      err_ = opError("read", name_, errno);
      return -1;
    }
  }
}

// Loops because a write may take only part of the data. error_ is sticky: once it is set, every
// later call returns at once.
void FdWriter::write(std::string_view data) {
  while (error_ == 0 && !data.empty()) {
    ssize_t n = platform::writeStream(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      error_ = errno;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

ssize_t StringReader::read(char* buf, size_t len) {
  size_t n = std::min(len, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return static_cast<ssize_t>(n);
}

BufferedReader::BufferedReader(Reader& src, size_t capacity) : src_(src), buf_(capacity, '\0') {}

bool BufferedReader::fill(std::string& errText) {
  start_ = 0;
  end_ = 0;
  ssize_t n = src_.read(buf_.data(), buf_.size());
  if (n < 0) {
    errText = src_.errorText();
    return false;
  }
  if (n == 0) {
    errText = "EOF";
    return false;
  }
  end_ = static_cast<size_t>(n);
  return true;
}

ssize_t BufferedReader::read(char* buf, size_t len) {
  if (start_ == end_) {
    // A request at least as large as the whole buffer goes straight to the source and skips a
    // copy. This happens only when no buffered bytes remain, so bytes stay in order.
    if (len >= buf_.size()) {
      return src_.read(buf, len);
    }
    std::string err;
    if (!fill(err)) {
      return err == "EOF" ? 0 : -1;
    }
  }
  size_t n = std::min(len, end_ - start_);
  std::memcpy(buf, buf_.data() + start_, n);
  start_ += n;
  return static_cast<ssize_t>(n);
}

bool BufferedReader::readLine(std::string& line, std::string& errText, size_t limit) {
  bool any = false;
  for (size_t taken = 0; taken < limit;) {
    if (start_ == end_ && !fill(errText)) {
      // Bytes already appended count as a line, so a last line without '\n' returns true and the
      // end of data shows on the next call.
      return any;
    }
    const char* begin = buf_.data() + start_;
    const size_t avail = std::min(end_ - start_, limit - taken);
    const void* nl = std::memchr(begin, '\n', avail);
    // take includes the '\n' when one is found. For example, the buffer "ab\ncd" gives 3 bytes and
    // leaves "cd" for the next call.
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - begin) + 1 : avail;
    line.append(begin, take);
    start_ += take;
    taken += take;
    any = true;
    if (nl) {
      return true;
    }
  }
  return true;
}

std::array<bool, 3> fillClosedStandardFds() {
  std::array<bool, 3> closed{};
  if (!platform::fillClosedStandardStreams(closed)) {
    platform::exitNow(1);
  }
  return closed;
}

}  // namespace lvg::util
