#include "transfer/upload.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/files.h"
#include "platform/platform.h"
#include "util/escape.h"
#include "util/fd.h"
#include "util/fs.h"
#include "util/input_wait.h"
#include "util/unicode.h"

namespace lvg::transfer {
namespace {

// The multipart body, produced on demand inside curl's read callback: the part's framing,
// then the file's bytes as they are read, then the closing delimiter, which is written only
// once the whole file has been read within the limit. The file is read without blocking: when
// it has nothing yet, the exchange waits for it together with the transfer, the cancellation
// and the deadline. On Windows, where a pipe's or a console's reads always wait and libcurl
// waits on sockets alone, the body is paused until a look at the input finds data or the end,
// and the exchange looks again every platform::kInputLookInterval. On every tick the file's bytes
// taken so far, against its size when it has one, go to `progress` (when given).
class MultipartSource : public gateway::BodySource {
 public:
  // `awaitWriter`: the file is a FIFO, which reads as empty until a writer has come.
  MultipartSource(platform::NativeHandle fd, bool awaitWriter, const std::string& path,
                  const std::string& boundary, util::TransferObserver* progress,
                  std::optional<int64_t> size)
      : input_(fd, awaitWriter),
        path_(path),
        tail_("\r\n--" + boundary + "--\r\n"),
        progress_(progress),
        size_(size) {
    pending_ = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
               escapeQuotes(baseName(path)) +
               "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  }

  ssize_t read(char* buf, size_t len) override {
    if (!err_.empty()) {
      return -1;
    }
    if (pos_ < pending_.size()) {
      size_t n = std::min(len, pending_.size() - pos_);
      std::memcpy(buf, pending_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!inData_) {
      return 0;
    }
    if (!input_.ready()) {
      return kWait;
    }
    // Never ask for more than one byte past the limit, whatever the file claims to be.
    size_t want = std::min(len, static_cast<size_t>(kUploadLimit + 1 - taken_));
    ptrdiff_t n;
    int err;
    do {
      n = platform::readSome(input_.fd(), buf, want);
      err = errno;
    } while (n < 0 && err == EINTR);
    input_.afterRead(n, err);
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      return kWait;
    }
    if (n < 0) {
      err_ = util::opError("read", path_, err);
      return -1;
    }
    taken_ += n;
    if (taken_ > kUploadLimit) {
      err_ = "文件内容超过 10MiB 上传限制";
      return -1;
    }
    if (n > 0) {
      return n;
    }
    inData_ = false;
    pending_ = tail_;
    pos_ = 0;
    return read(buf, len);
  }

  // No descriptor on Windows: the exchange then asks readyToRead() again after each short
  // recheckAfter().
  int waitFd() const override { return input_.pollFd(); }
  bool readyToRead() override { return input_.ready(); }
  std::chrono::milliseconds recheckAfter() const override { return input_.recheckAfter(); }
  std::string errorText() const override { return err_; }
  void onTick() override {
    if (progress_ != nullptr) {
      if (name_.empty()) {
        name_ = baseName(path_);
      }
      progress_->transfer("上传", name_, taken_, size_);
    }
  }

 private:
  util::InputWait input_;
  const std::string& path_;
  std::string tail_;
  std::string pending_;
  size_t pos_ = 0;
  bool inData_ = true;
  int64_t taken_ = 0;
  std::string err_;
  util::TransferObserver* progress_;
  std::optional<int64_t> size_;
  std::string name_;
};

}  // namespace

std::string escapeQuotes(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string baseName(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  while (path.size() > 1 && platform::isSeparator(path.back(), platform::nativePathStyle())) {
    path.remove_suffix(1);
  }
  if (path == "/") {
    return "/";
  }
  size_t slash = util::lastSeparator(path);
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

util::Result<std::string> uploadFile(gateway::Client& client, const util::Cancel& ctx,
                                     const std::string& path, std::chrono::nanoseconds deadline,
                                     util::TransferObserver* progress) {
  // A FIFO's writer is awaited during the transfer, and its content is then streamed like a
  // file's.
  util::Fd file(util::openInput(path));
  return uploadOpenFile(client, ctx, std::move(file), path, deadline, progress);
}

util::Result<std::string> uploadOpenFile(gateway::Client& client, const util::Cancel& ctx,
                                         util::Fd file, const std::string& path,
                                         std::chrono::nanoseconds deadline,
                                         util::TransferObserver* progress) {
  platform::FileInfo st;
  if (!file || platform::statOpen(file.get(), st) != 0) {
    return util::plainError("无法读取上传文件 " + path);
  }
  if (st.kind == platform::FileKind::kDirectory) {
    return util::plainError(path + " 是目录，不能上传");
  }
  if (st.size > kUploadLimit) {
    return util::plainError("文件超过 10MiB 上传限制");
  }

  unsigned char random[30];
  if (platform::RandomFailure why; !platform::randomBytes(random, sizeof random, &why)) {
    return util::plainError("无法生成随机分隔符: " + std::string(platform::randomCallName()) +
                            ": " + util::sysReason(why.callErr) + "；" +
                            "/dev/urandom: " + util::sysReason(why.deviceErr));
  }
  std::string boundary = util::hexLower(random, sizeof random);
  // A FIFO or other special file has no size to measure against.
  std::optional<int64_t> size;
  if (st.kind == platform::FileKind::kRegular) {
    size = st.size;
  }
  MultipartSource body(file.get(), st.kind == platform::FileKind::kFifo, path, boundary, progress,
                       size);
  const std::string contentType = "multipart/form-data; boundary=" + boundary;
  return client.do_(ctx, {.method = "POST",
                          .target = "/v1/uploads",
                          .contentType = contentType,
                          .streamedBody = &body,
                          .deadline = deadline});
}

}  // namespace lvg::transfer
