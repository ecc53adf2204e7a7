// The gateway client: one authenticated HTTP exchange per call, with a deadline, the
// invocation's cancellation, redirects refused and a bounded answer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/cancel.h"
#include "util/error.h"

namespace lvg::gateway {

using util::Error;
using util::Result;

// Overrides the transport of gateway requests (tests reach a TLS gateway through it).
struct Transport {
  std::string caFile;  // CA bundle that replaces the system's trust store
};

// A streamed request body. read() fills buf and returns the count, 0 at the end, kWait when
// nothing can be read yet, or -1 with errorText() set (the request then fails with that text as
// the cause).
class BodySource {
 public:
  // After kWait the exchange pauses the body and waits for waitFd() to become readable (or hung
  // up) in the same wait as the transfer, the cancellation and the deadline, then reads again.
  // Without such a descriptor (-1; always on Windows, where libcurl waits on sockets alone) it
  // asks readyToRead() after each turn of at most recheckAfter().
  static constexpr ssize_t kWait = -2;

  virtual ~BodySource() = default;
  virtual ssize_t read(char* buf, size_t len) = 0;
  virtual int waitFd() const { return -1; }
  // Whether a paused body may be read again. By default: waitFd() has data, an end or an
  // error to report (or there is no such descriptor).
  virtual bool readyToRead();
  // The longest the exchange waits on waitFd() before it asks readyToRead() again.
  virtual std::chrono::milliseconds recheckAfter() const { return std::chrono::seconds(1); }
  virtual std::string errorText() const { return {}; }
  // Called once per turn of the exchange's wait (at least once a second while it lasts), for
  // progress reports; it must not block.
  virtual void onTick() {}
};

// Receives an answer. onStatus() sees the status once the headers are in; returning false
// ends the exchange without reading the body. write() returning false aborts the transfer,
// and errorText() then says why.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual bool onStatus(int /*status*/) { return true; }
  // The answer's declared length, when it has one; called before onStatus().
  virtual void expectSize(int64_t /*bytes*/) {}
  virtual bool write(const char* data, size_t len) = 0;
  virtual std::string errorText() const { return {}; }
  // As BodySource::onTick().
  virtual void onTick() {}
};

// The outcome of send() once the answer's headers have arrived.
struct SendResult {
  int status = 0;
  // Set when reading the body failed after the headers (connection lost, deadline, cancellation
  // or the sink's own abort): the reason's text.
  std::optional<std::string> bodyError;
};

constexpr std::chrono::seconds kRequestDeadline{60};
constexpr std::chrono::seconds kUploadDeadline{300};
constexpr std::chrono::seconds kDownloadDeadline{600};
constexpr size_t kMaxAnswerBytes = 4194304;

// One HTTP exchange as the pipeline sends it. The body is `fixedBody` (sent with its length),
// `streamedBody` (read while sending, chunked) or none.
struct Exchange {
  std::string_view method = "GET";
  // do_: a path under the origin (with its query); send: an absolute URL.
  std::string_view target{};
  std::string_view contentType{};  // empty: none of the client's own
  const std::string* fixedBody = nullptr;
  BodySource* streamedBody = nullptr;
  bool sendKey = true;  // the Authorization header with the user key
  std::string_view idempotencyKey{};
  std::chrono::nanoseconds deadline = kRequestDeadline;
};

class Client {
 public:
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // A JSON request with the 60-second deadline. `jsonBody`, when given, is the compact JSON
  // of the request record. Returns the raw "data" member of the answer.
  Result<std::string> Request(const util::Cancel& ctx, std::string_view method,
                              std::string_view path, const std::string* jsonBody,
                              std::string_view idempotencyKey);

  // Any exchange under the origin; the answer (at most 4 MiB) is decoded as an envelope.
  // (The contract calls this operation `do`, a reserved word here.)
  Result<std::string> do_(const util::Cancel& ctx, const Exchange& x);

  // One raw HTTP exchange to the absolute URL `x.target`. Fails (with the short transport
  // messages, or the redirect refusal) only before the answer's headers; body failures come
  // back in SendResult::bodyError.
  Result<SendResult> send(const util::Cancel& ctx, const Exchange& x, BodySink& sink);

  // The normalised origin: scheme "://" host[:port].
  const std::string& origin() const;
  // Scheme and host part (with port) of the origin, as parsed.
  const std::string& scheme() const;
  const std::string& hostPort() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  friend Result<Client> New(std::string_view address, std::string_view key, const Transport* tmpl);
  std::unique_ptr<Impl> impl_;
};

// Builds a client: the address is checked before the key. `tmpl` chooses the transport.
Result<Client> New(std::string_view address, std::string_view key, const Transport* tmpl);

}  // namespace lvg::gateway
