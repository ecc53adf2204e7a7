// Byte streams used for the standard streams of an invocation (OS files in the program,
// memory buffers in tests).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lvg::util {

// A source of bytes. read() returns the count (0 at the end of data) or -1 with errorText() set.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual ssize_t read(char* buf, size_t len) = 0;
  // The operating-system descriptor behind the stream, or -1 when it is not an OS file.
  virtual int fd() const { return -1; }
  virtual std::string errorText() const { return "read error"; }
};

// A sink of bytes. write() reports nothing: a stream remembers its first failure instead, and
// the invocation looks once, at its end, whether its result got through.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view data) = 0;
  // The operating-system descriptor behind the stream, or -1 when it is not an OS file.
  virtual int fd() const { return -1; }
  // The errno of the first write that failed, 0 while every write got through whole.
  virtual int writeError() const { return 0; }
};

// A descriptor's stream: 0, 1 and 2 are the standard streams (on Windows the standard handles,
// read and written as platform/streams.h says: bytes as they are to a pipe or a file, text in
// UTF-16 to and from a console).
class FdReader : public Reader {
 public:
  // `name` appears in read errors ("read /dev/stdin: bad file descriptor").
  explicit FdReader(int fd, std::string name = "/dev/stdin") : fd_(fd), name_(std::move(name)) {}
  ssize_t read(char* buf, size_t len) override;
  int fd() const override { return fd_; }
  std::string errorText() const override { return err_; }

 private:
  int fd_;
  std::string name_;
  std::string err_;
};

// Once a write has failed, later writes are dropped: the reader gets a whole prefix of what was
// written, never a document with a hole where the disk was full for a moment.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void write(std::string_view data) override;
  int fd() const override { return fd_; }
  int writeError() const override { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  ssize_t read(char* buf, size_t len) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

class StringWriter : public Writer {
 public:
  void write(std::string_view data) override { data_.append(data); }
  const std::string& str() const { return data_; }

 private:
  std::string data_;
};

// A buffered reader over another stream; it is itself a Reader so that it can be handed on.
class BufferedReader : public Reader {
 public:
  BufferedReader(Reader& src, size_t capacity);
  ssize_t read(char* buf, size_t len) override;
  int fd() const override { return -1; }
  std::string errorText() const override { return src_.errorText(); }
  size_t capacity() const { return buf_.size(); }

  // Reads up to and including the next '\n' or to the end of data, appending to line; at most
  // `limit` bytes are taken, so a longer line is cut there and the rest stays unread.
  // Returns false when the read failed or hit the end before any byte; errText is then
  // the reason ("EOF" at the end of data).
  bool readLine(std::string& line, std::string& errText, size_t limit = SIZE_MAX);

 private:
  bool fill(std::string& errText);

  Reader& src_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// Opens /dev/null on every standard descriptor (0, 1, 2) that is closed (on Windows, NUL for
// every missing standard handle), so that no socket or file the process opens later becomes its
// stdin, stdout or stderr. Returns which ones were closed; ends the process with status 1 when
// one cannot be filled. For the start of main().
std::array<bool, 3> fillClosedStandardFds();

}  // namespace lvg::util
