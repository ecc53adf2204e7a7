#include "gateway/client.h"

#include <algorithm>

#include "config/address.h"
#include "gateway/curl_api.h"
#include "gateway/envelope.h"
#include "gateway/memory_sink.h"
#include "gateway/transfer_callbacks.h"
#include "gateway/trust_store.h"
#include "platform/input.h"
#include "platform/platform.h"
#include "util/scope_guard.h"

namespace lvg::gateway {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRedirectRefused = "网关返回了重定向，已被拒绝";
constexpr std::string_view kCancelled = "请求已取消";
constexpr std::string_view kTimedOut = "请求超时";
constexpr std::string_view kBuildFailed = "构造请求失败";
constexpr long kReceiveBuffer = 256L * 1024;
constexpr long kSendBuffer = 256L * 1024;

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* h) const { curl().multi_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Header values go into the request line by line; a line break or NUL would forge headers.
bool safeHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool appendHeader(CurlSlist& list, const std::string& line) {
  curl_slist* next = curl().slist_append(list.get(), line.c_str());
  if (next == nullptr) {
    return false;
  }
  (void)list.release();
  list.reset(next);
  return true;
}

// libcurl's own description of a failure, which never holds the method; the URL is kept out
// as well.
std::string curlErrorText(const Transfer& t, CURLcode rc, std::string_view url) {
  std::string text =
      t.errorBuffer[0] != '\0' ? std::string(t.errorBuffer) : curl().easy_strerror(rc);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  if (!url.empty() && text.find(url) != std::string::npos) {
    text = curl().easy_strerror(rc);
  }
  return text;
}

// Called by the cancellation, on the thread that cancels: ends the wait of curl_multi_poll.
void wakeMulti(void* multi) {
  if (curl().multi_wakeup != nullptr) {
    curl().multi_wakeup(static_cast<CURLM*>(multi));
  }
}

enum class Ending { kDone, kCancelled, kTimedOut };

// The transport failure of an exchange that ended before the answer's headers, in its short
// form: cancellation, deadline, or the transport's own text (never the method or the URL).
Error sanitizeTransportErr(const Transfer& t, Ending ending, CURLcode rc, std::string_view url) {
  if (ending == Ending::kCancelled) {
    return util::plainError(std::string(kCancelled));
  }
  if (ending == Ending::kTimedOut || rc == CURLE_OPERATION_TIMEDOUT) {
    return util::plainError(std::string(kTimedOut));
  }
  if (t.sourceFailed) {
    return util::plainError("网络请求失败: " + t.source->errorText());
  }
  return util::plainError("网络请求失败: " + curlErrorText(t, rc, url));
}

}  // namespace

// Checked by itself, because curl_multi_poll reports no hang-up of an extra descriptor.
bool BodySource::readyToRead() {
  const int fd = waitFd();
  return fd < 0 || platform::descriptorReady(fd);
}

struct Client::Impl {
  std::string key;
  std::string origin;
  std::string scheme;
  std::string hostPort;
  std::optional<Transport> transport;
  // One multi handle and one easy handle for the client's lifetime, so that consecutive
  // requests share a connection.
  CurlMulti multi;
  CurlEasy easy;

  // One exchange with the absolute `url`; the answer goes to `sink`.
  Result<SendResult> exchange(const util::Cancel& ctx, const Exchange& x, std::string_view url,
                              BodySink& sink);
  // One attempt of the exchange, ending at `end`. With `wholeStore` false the peer is checked
  // against the hashed directory alone, where there is one; `retry` is then set when it found
  // no issuer there, before anything was sent.
  Result<SendResult> attempt(const util::Cancel& ctx, const Exchange& x, std::string_view url,
                             BodySink& sink, Clock::time_point end, bool wholeStore, bool& retry);
  // One exchange with a path under the origin, its answer decoded as an envelope.
  Result<std::string> doDecoded(const util::Cancel& ctx, const Exchange& x);
};

Result<SendResult> Client::Impl::exchange(const util::Cancel& ctx, const Exchange& x,
                                          std::string_view url, BodySink& sink) {
  const Clock::time_point end = Clock::now() + x.deadline;
  // The first handshake looks the issuer up in the hashed directory alone. When that finds none
  // (a root appended to the bundle without a rehash), the exchange starts once more against the
  // whole store, as other TLS clients of the system read it. A peer is verified before any byte
  // of the request is sent, so nothing went to it the first time.
  bool retry = false;
  Result<SendResult> first = attempt(ctx, x, url, sink, end, false, retry);
  if (!retry) {
    return first;
  }
  return attempt(ctx, x, url, sink, end, true, retry);
}

Result<SendResult> Client::Impl::attempt(const util::Cancel& ctx, const Exchange& x,
                                         std::string_view url, BodySink& sink,
                                         Clock::time_point end, bool wholeStore, bool& retry) {
  retry = false;
  const std::string_view method = x.method;
  const std::string_view contentType = x.contentType;
  const std::string* fixedBody = x.fixedBody;
  BodySource* source = x.streamedBody;
  const bool sendKey = x.sendKey;
  const std::string_view idempotencyKey = x.idempotencyKey;
  if (ctx.cancelled()) {
    return util::plainError(std::string(kCancelled));
  }

  CURL* h = easy.get();
  curl().easy_reset(h);  // keeps the live connections
  // On every way out the handle forgets this call's header list and buffers.
  util::ScopeGuard resetHandle([h] { curl().easy_reset(h); });
  Transfer t;
  t.easy = h;
  t.source = source;
  t.sink = &sink;

  CurlSlist headers;
  bool built = safeHeaderValue(contentType) && safeHeaderValue(idempotencyKey) &&
               (!sendKey || safeHeaderValue(key)) && safeHeaderValue(url);
  // libcurl would otherwise announce a body with "Expect: 100-continue" and wait for an answer
  // that many servers never send.
  built = built && appendHeader(headers, "Expect:");
  if (sendKey) {
    built = built && appendHeader(headers, "Authorization: Bearer " + key);
  }
  const bool hasBody = method != "GET" && method != "HEAD";
  if (!contentType.empty()) {
    built = built && appendHeader(headers, "Content-Type: " + std::string(contentType));
  } else if (hasBody) {
    // No form content type of libcurl's own.
    built = built && appendHeader(headers, "Content-Type:");
  }
  if (!idempotencyKey.empty()) {
    built = built && appendHeader(headers, "Idempotency-Key: " + std::string(idempotencyKey));
  }

  const std::string urlText(url);
  const std::string methodText(method);
  auto ok = [&](CURLcode c) { built = built && c == CURLE_OK; };
  ok(curl().easy_setopt(h, CURLOPT_URL, urlText.c_str()));
  // IDs are sent as typed: "." and ".." are path segments of their own, never resolved away.
  ok(curl().easy_setopt(h, CURLOPT_PATH_AS_IS, 1L));
  ok(allowOnlyHttp(h));
  ok(curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  ok(curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  ok(curl().easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  ok(curl().easy_setopt(h, CURLOPT_ERRORBUFFER, t.errorBuffer));
  // Larger pieces for big bodies (the artifact download): fewer callbacks and writes.
  ok(curl().easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer));
  // The same for a streamed body (the upload): fewer, larger sends.
  ok(curl().easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer));
  ok(curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  ok(curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader));
  ok(curl().easy_setopt(h, CURLOPT_HEADERDATA, &t));
  ok(curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite));
  ok(curl().easy_setopt(h, CURLOPT_WRITEDATA, &t));
  if (scheme == "http" || config::isLoopbackHost(hostPort)) {
    // Loopback traffic never goes via a proxy, and plain http (accepted for loopback only)
    // would hand the key to it in clear.
    ok(curl().easy_setopt(h, CURLOPT_NOPROXY, "*"));
  }
  // A system-wide TLS policy may not lower the floor below 1.2.
  ok(curl().easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  const bool systemStore = !transport || transport->caFile.empty();
  bool hashedOnly = false;
  if (!systemStore) {
    ok(curl().easy_setopt(h, CURLOPT_CAINFO, transport->caFile.c_str()));
  } else if (const TrustStore& store = trustStore(h); !store.hashedDir.empty() && !wholeStore) {
    // The roots looked up one by one in the hashed directory instead of parsing the whole
    // bundle first.
    hashedOnly = true;
    ok(curl().easy_setopt(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr)));
    ok(curl().easy_setopt(h, CURLOPT_CAPATH, store.hashedDir.c_str()));
  } else {
    // The whole store: the bundle and the directory, each libcurl's built-in one unless the
    // user named another. Where the system keeps its roots in one bundle of its own (the Mac's,
    // where a user adds a private CA), that bundle is the built-in one. On Windows nothing is
    // named but SSL_CERT_FILE: Schannel reads the system's certificate store.
    const char* bundle = store.file.empty() ? platform::trustBundle() : store.file.c_str();
    if (bundle != nullptr) {
      ok(curl().easy_setopt(h, CURLOPT_CAINFO, bundle));
    }
    if (!store.dir.empty()) {
      ok(curl().easy_setopt(h, CURLOPT_CAPATH, store.dir.c_str()));
    }
  }
  if (method == "GET") {
    ok(curl().easy_setopt(h, CURLOPT_HTTPGET, 1L));
  } else if (method == "HEAD") {
    ok(curl().easy_setopt(h, CURLOPT_NOBODY, 1L));
  } else {
    ok(curl().easy_setopt(h, CURLOPT_POST, 1L));
    if (method != "POST") {
      ok(curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, methodText.c_str()));
    }
    if (fixedBody != nullptr) {
      ok(curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                            static_cast<curl_off_t>(fixedBody->size())));
      ok(curl().easy_setopt(h, CURLOPT_COPYPOSTFIELDS, fixedBody->c_str()));
    } else if (source != nullptr) {
      ok(curl().easy_setopt(h, CURLOPT_READFUNCTION, onRead));
      ok(curl().easy_setopt(h, CURLOPT_READDATA, &t));
      ok(curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1)));
    } else {
      ok(curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)));
      ok(curl().easy_setopt(h, CURLOPT_POSTFIELDS, ""));
    }
  }
  if (!built) {
    return util::plainError(std::string(kBuildFailed));
  }
  // An address the gateway rules accepted but libcurl cannot reach (a port beyond 65535, a
  // host name with sub-delimiters) fails like any unreachable host.
  CURLU* parsedUrl = curl().url();
  CURLUcode urlRc = parsedUrl == nullptr
                        ? CURLUE_OUT_OF_MEMORY
                        : curl().url_set(parsedUrl, CURLUPART_URL, urlText.c_str(), 0);
  curl().url_cleanup(parsedUrl);
  if (urlRc != CURLUE_OK) {
    return util::plainError("网络请求失败: " + std::string(urlErrorText(urlRc)));
  }
  if (curl().multi_add_handle(multi.get(), h) != CURLM_OK) {
    return util::plainError(std::string(kBuildFailed));
  }
  Ending ending = Ending::kDone;
  CURLcode rc = CURLE_OK;
  {
    // Removing an unfinished transfer closes its connection; a finished one stays for reuse.
    util::ScopeGuard removeHandle([this, h] { curl().multi_remove_handle(multi.get(), h); });
    // Where the cancellation has no descriptor to wait on beside the transfer's sockets
    // (Windows), it wakes curl_multi_poll itself; elsewhere this does nothing.
    util::Cancel::Wake wakePoll(ctx, wakeMulti, multi.get());
    for (;;) {
      int running = 0;
      CURLMcode mc = curl().multi_perform(multi.get(), &running);
      bool done = false;
      int queued = 0;
      while (CURLMsg* msg = curl().multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          rc = msg->data.result;
          done = true;
        }
      }
      if (done) {
        break;
      }
      if (mc != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (ctx.cancelled()) {
        ending = Ending::kCancelled;
        break;
      }
      const Clock::duration left = end - Clock::now();
      if (left <= Clock::duration::zero()) {
        ending = Ending::kTimedOut;
        break;
      }
      sink.onTick();
      if (source != nullptr) {
        source->onTick();
      }
      // Round up so that the loop never spins on a sub-millisecond remainder.
      auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // The cancellation's descriptor and the paused source's, where they have one (POSIX). On
      // Windows neither has: libcurl waits on sockets alone there and refuses a pipe.
      curl_waitfd extra[2];
      unsigned int extraCount = 0;
      if (ctx.fd() >= 0) {
        extra[extraCount++] =
            curl_waitfd{static_cast<curl_socket_t>(ctx.fd()), CURL_WAIT_POLLIN, 0};
      }
      if (t.sourceWaiting && source->waitFd() >= 0) {
        extra[extraCount++] =
            curl_waitfd{static_cast<curl_socket_t>(source->waitFd()), CURL_WAIT_POLLIN, 0};
      }
      long long turnMs = std::min<long long>(waitMs, 1000);
      if (t.sourceWaiting) {
        turnMs = std::min<long long>(turnMs, source->recheckAfter().count());
      }
      curl().multi_poll(multi.get(), extra, extraCount, static_cast<int>(turnMs), nullptr);
      // Once the answer has come, libcurl finishes the exchange only with the body unpaused; a
      // source that is still not ready just pauses it again.
      if (t.sourceWaiting && (t.headersDone || source->readyToRead())) {
        t.sourceWaiting = false;
        curl().easy_pause(h, CURLPAUSE_CONT);
      }
    }
  }

  if (t.redirect) {
    return util::plainError(std::string(kRedirectRefused));
  }
  if (!t.headersDone) {
    long verifyResult = 0;
    const bool noIssuer =
        ending == Ending::kDone && systemStore &&
        curl().easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verifyResult) == CURLE_OK &&
        issuerNotFound(rc, verifyResult, t.errorBuffer);
    if (noIssuer && hashedOnly) {
      retry = true;
    }
    Error failed = sanitizeTransportErr(t, ending, rc, urlText);
    if (noIssuer && !hashedOnly) {
      failed =
          util::plainError(failed.text() + std::string(noIssuerHint(platform::trustStoreKind())));
    }
    return failed;
  }
  SendResult result;
  result.status = t.status;
  if (ending == Ending::kCancelled) {
    result.bodyError = std::string(kCancelled);
  } else if (ending == Ending::kTimedOut || rc == CURLE_OPERATION_TIMEDOUT) {
    result.bodyError = std::string(kTimedOut);
  } else if (t.sinkStopped) {
    // The sink declined the body; nothing failed.
  } else if (t.sinkAborted) {
    result.bodyError = sink.errorText();
  } else if (rc != CURLE_OK) {
    result.bodyError = curlErrorText(t, rc, urlText);
  }
  return result;
}

Result<std::string> Client::Impl::doDecoded(const util::Cancel& ctx, const Exchange& x) {
  MemorySink sink;
  Result<SendResult> sent = exchange(ctx, x, origin + std::string(x.target), sink);
  if (!sent) {
    return sent.error();
  }
  // The size comes before the status: an oversized error answer is refused the same way.
  if (sink.tooLarge()) {
    return util::plainError(std::string(kTooLarge));
  }
  if (sent->bodyError) {
    return util::plainError("读取响应失败: " + *sent->bodyError);
  }
  return decodeEnvelope(sent->status, std::move(sink.body()));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<std::string> Client::Request(const util::Cancel& ctx, std::string_view method,
                                    std::string_view path, const std::string* jsonBody,
                                    std::string_view idempotencyKey) {
  return impl_->doDecoded(ctx, {.method = method,
                                .target = path,
                                .contentType = "application/json",
                                .fixedBody = jsonBody,
                                .idempotencyKey = idempotencyKey});
}

Result<std::string> Client::do_(const util::Cancel& ctx, const Exchange& x) {
  return impl_->doDecoded(ctx, x);
}

Result<SendResult> Client::send(const util::Cancel& ctx, const Exchange& x, BodySink& sink) {
  return impl_->exchange(ctx, x, x.target, sink);
}

const std::string& Client::origin() const { return impl_->origin; }
const std::string& Client::scheme() const { return impl_->scheme; }
const std::string& Client::hostPort() const { return impl_->hostPort; }

Result<Client> New(std::string_view address, std::string_view key, const Transport* tmpl) {
  Result<std::string> origin = config::normalizeGatewayURL(address);
  if (!origin) {
    return origin.error();
  }
  util::Status keyOk = config::validateKey(key);
  if (!keyOk) {
    return keyOk.error();
  }

  std::string why;
  if (loadCurl(why) == nullptr) {
    return util::plainError("网络请求失败: " + why);
  }
  auto impl = std::make_unique<Client::Impl>();
  // The origin comes from the address rules, which parsed it already; a host that libcurl
  // refuses later fails as a transport error, like a host that cannot be reached.
  size_t sep = origin->find("://");
  if (sep == std::string::npos || sep + 3 >= origin->size()) {
    return util::plainError("服务地址无法解析");
  }
  impl->key = std::string(key);
  impl->origin = *origin;
  impl->scheme = origin->substr(0, sep);
  impl->hostPort = origin->substr(sep + 3);
  if (tmpl != nullptr) {
    impl->transport = *tmpl;
  }
  impl->multi.reset(curl().multi_init());
  impl->easy.reset(curl().easy_init());
  if (!impl->multi || !impl->easy) {
    return util::plainError(std::string(kBuildFailed));
  }
  return Client(std::move(impl));
}

}  // namespace lvg::gateway
