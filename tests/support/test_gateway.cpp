/*
 * Runs an in-process HTTP or HTTPS server on a loopback port that records each request and answers
 * from routes a test registers. For https without given files, the constructor writes a
 * self-signed certificate into a private temp directory. serve() then installs catch-all handlers,
 * binds and starts the accept loop on its own thread. handle() records each request and wakes
 * waiters, findRoute() picks a handler, and respond() sends the reply whole or as pieces built on
 * demand by replyBytes(). Routes, records, the pause count and the stop flag share one mutex and
 * condition variable.
 */
#include "support/test_gateway.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "util/json.h"

namespace lvg::testing {
namespace {

// The original Content-Type of a multipart request while cpp-httplib must not see it.
constexpr const char* kHiddenContentType = "X-Test-Gateway-Content-Type";
// Size of one streamed piece; a piece is shortened so that it ends exactly at pauseAt or cutAt.
constexpr uint64_t kPieceBytes = 64 * 1024;

// Compares case-insensitively; each char goes through unsigned char because tolower on a negative
// value is undefined. "Chunked, gzip" starts with "chunked".
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) {
    return false;
  }
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Reads the leading major and minor numbers of the cpp-httplib version string: one beginning
// "0.11" gives true, one beginning "0.18" false.
bool TestGateway::keepsBareQuery() {
  int major = 0;
  int minor = 0;
  std::sscanf(CPPHTTPLIB_VERSION, "%d.%d", &major, &minor);
  return major == 0 && minor < 18;
}

namespace {

// Counts accepted connections: cpp-httplib hands each one to the task queue exactly once.
class CountingQueue : public httplib::TaskQueue {
 public:
  // The counter comes in through a shared_ptr, so it lives as long as either the queue or the
  // gateway holds it.
  explicit CountingQueue(std::shared_ptr<std::atomic<size_t>> count)
      : count_(std::move(count)), pool_(CPPHTTPLIB_THREAD_POOL_COUNT) {}
  // cpp-httplib 0.11 (Debian 12) returns nothing here, 0.18 (Debian 13) whether the task was
  // taken.
  using Enqueued = decltype(std::declval<httplib::TaskQueue&>().enqueue(std::function<void()>()));
  // Counts before handing the task to the pool; the return type is taken from the base class, so
  // this overrides whichever signature it has.
  Enqueued enqueue(std::function<void()> fn) override {
    count_->fetch_add(1);
    return pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }
  void on_idle() override { pool_.on_idle(); }

 private:
  std::shared_ptr<std::atomic<size_t>> count_;
  httplib::ThreadPool pool_;
};

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// The context names the certificate as both issuer and subject, which the "hash" subject key
// identifier relies on; the built extension is freed whether or not adding it worked.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) {
    return false;
  }
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A throwaway self-signed certificate for 127.0.0.1 and localhost; it is its own CA.
void writeSelfSignedCertificate(const std::string& certPath, const std::string& keyPath) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  if (!key || !cert) {
    throw std::runtime_error("test gateway: key generation failed");
  }
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(::getpid()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("lvg test gateway"), -1, -1, 0);
  // Issuer equals subject and the certificate is signed with its own key, so it is self-signed.
  X509_set_issuer_name(cert.get(), name);
  if (!addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !addExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      !addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("test gateway: certificate creation failed");
  }
  std::unique_ptr<FILE, FileCloser> certFile(std::fopen(certPath.c_str(), "wb"));
  std::unique_ptr<FILE, FileCloser> keyFile(std::fopen(keyPath.c_str(), "wb"));
  if (!certFile || !keyFile || PEM_write_X509(certFile.get(), cert.get()) != 1 ||
      PEM_write_PrivateKey(keyFile.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("test gateway: writing the certificate failed");
  }
}

// The bytes [offset, offset+len) of body, fill run and tail.
std::string replyBytes(const Reply& r, uint64_t offset, uint64_t len) {
  // Walks the three regions in order, taking from each what lies before both its end and the
  // requested end. Body "ab", fillBytes 3, tail "cd", offset 1, len 5 give "b", "xxx", "c":
  // "bxxxc".
  std::string out;
  out.reserve(len);
  uint64_t end = offset + len;
  uint64_t fillStart = r.body.size();
  uint64_t tailStart = fillStart + r.fillBytes;
  for (uint64_t pos = offset; pos < end;) {
    if (pos < fillStart) {
      uint64_t n = std::min(end, fillStart) - pos;
      out.append(r.body, pos, n);
      pos += n;
    } else if (pos < tailStart) {
      uint64_t n = std::min(end, tailStart) - pos;
      out.append(n, r.fill);
      pos += n;
    } else {
      uint64_t n = end - pos;
      out.append(r.tail, pos - tailStart, n);
      pos += n;
    }
  }
  return out;
}

}  // namespace

// Each digest byte becomes two lower-case hex digits, high half first: 0xa5 gives "a5".
std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("test gateway: SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The envelope is built by concatenation, so sha256 goes in unescaped and has to be plain hex.
Reply artifactLink(std::string_view sha256, uint64_t size) {
  return Reply::data(R"({"url":"/v1/files/A1/content","artifact":{"id":"A1","sha256":")" +
                     std::string(sha256) + R"(","size":)" + std::to_string(size) + "}}");
}

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::chunked() const {
  return startsWithNoCase(header("Transfer-Encoding"), "chunked");
}

Reply Reply::json(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::text(int status, std::string body, std::string contentType) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

Reply Reply::data(std::string_view dataJson) {
  return json("{\"data\":" + std::string(dataJson) + "}");
}

Reply Reply::error(int status, std::string_view code, std::string_view message) {
  std::string body = "{\"error\":{\"code\":";
  util::json::appendString(body, code);
  body += ",\"message\":";
  util::json::appendString(body, message);
  body += "}}";
  return json(std::move(body), status);
}

Reply Reply::redirect(int status, std::string location) {
  Reply r = text(status, "moved", "text/plain");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// The body is the 9-byte prefix {"data":" and the tail the 2 bytes "}, so the fill makes up the
// rest: totalBytes 100 gives fillBytes 89, and 11 gives none.
Reply Reply::envelopeOfSize(uint64_t totalBytes, int status) {
  Reply r = json("{\"data\":\"", status);
  r.tail = "\"}";
  r.fillBytes = totalBytes - r.body.size() - r.tail.size();
  return r;
}

// For https the certificate and key go into the gateway's own temp directory, and the certificate
// also serves as the CA file handed to clients.
TestGateway::TestGateway(Scheme scheme) : tls_(scheme == Scheme::kHttps) {
  if (tls_) {
    caFile_ = dir_.file("cert.pem");
    std::string keyFile = dir_.file("key.pem");
    writeSelfSignedCertificate(caFile_, keyFile);
    server_ = std::make_unique<httplib::SSLServer>(caFile_.c_str(), keyFile.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  serve();
}

TestGateway::TestGateway(const std::string& chainFile, const std::string& keyFile) : tls_(true) {
  server_ = std::make_unique<httplib::SSLServer>(chainFile.c_str(), keyFile.c_str());
  serve();
}

void TestGateway::serve() {
  if (!server_->is_valid()) {
    throw std::runtime_error("test gateway: server setup failed");
  }
  // The server builds its task queue through this factory; the lambda holds its own copy of the
  // shared counter.
  server_->new_task_queue = [count = connections_] { return new CountingQueue(count); };
  // Several requests of one client must be able to share one connection, also across the
  // two-second pauses of a wait.
  server_->set_keep_alive_max_count(1000000);
  server_->set_keep_alive_timeout(3);
  // Headers and body go out in separate writes; without this a delayed ACK stalls each answer.
  server_->set_tcp_nodelay(true);

  // cpp-httplib parses multipart bodies itself and never hands out their bytes. The request
  // object is the server's own non-const local, so its content type can be hidden until the
  // body has been read raw, and restored in the record.
  server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    auto& r = const_cast<httplib::Request&>(req);
    auto it = r.headers.find("Content-Type");
    if (it != r.headers.end() && startsWithNoCase(it->second, "multipart/")) {
      std::string original = it->second;
      r.headers.erase(it);
      r.headers.emplace("Content-Type", "application/octet-stream");
      r.headers.emplace(kHiddenContentType, original);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // GET and OPTIONS get no body reader; the other methods read the body through a ContentReader,
  // so handle() receives nullptr or a reader.
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res, nullptr);
  };
  auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { handle(req, res, &reader); };
  // The pattern ".*" sends every path to handle(), which routes itself, so an unrouted request is
  // still recorded before its 404.
  server_->Get(".*", plain);
  server_->Options(".*", plain);
  server_->Post(".*", withBody);
  server_->Put(".*", withBody);
  server_->Patch(".*", withBody);
  server_->Delete(".*", withBody);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    throw std::runtime_error("test gateway: cannot bind a loopback port");
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works once the accept loop runs.
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The stop flag is set under the lock and all waiters woken first, so handlers asleep in a reply
// delay or pause wake and end their reply before the server is stopped and its thread joined.
TestGateway::~TestGateway() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string TestGateway::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

TestGateway& TestGateway::on(std::string method, std::string path, Reply reply) {
  return on(std::move(method), std::move(path),
            [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

TestGateway& TestGateway::on(std::string method, std::string path, ReplyHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Route& r : routes_) {
    if (r.method == method && r.path == path) {
      r.handler = std::move(handler);
      return *this;
    }
  }
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
  return *this;
}

TestGateway& TestGateway::onSequence(std::string method, std::string path,
                                     std::vector<Reply> replies) {
  if (replies.empty()) {
    throw std::invalid_argument("test gateway: empty reply sequence");
  }
  // The counter sits beside its own mutex in shared state, since the handler can run on several
  // server threads at once.
  auto state = std::make_shared<std::pair<std::mutex, size_t>>();
  return on(std::move(method), std::move(path),
            [state, replies = std::move(replies)](const RecordedRequest&) {
              std::lock_guard<std::mutex> lock(state->first);
              // The index stops at the last reply: with two replies the third request gets min(2,
              // 1) = 1.
              size_t i = std::min(state->second++, replies.size() - 1);
              return replies[i];
            });
}

std::vector<RecordedRequest> TestGateway::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t TestGateway::requestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

RecordedRequest TestGateway::lastRequest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.empty() ? RecordedRequest{} : requests_.back();
}

bool TestGateway::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is checked again on each wake-up; handle() notifies after every recorded
  // request.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool TestGateway::waitForPauses(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pauses_ >= n; });
}

std::optional<gateway::Transport> TestGateway::transport() const {
  if (!tls_) {
    return std::nullopt;
  }
  return gateway::Transport{caFile_};
}

std::string TestGateway::writeConfig(const std::string& dir, std::string_view key,
                                     const std::string& name) const {
  std::string content = "{\n  \"url\": ";
  util::json::appendString(content, url());
  content += ",\n  \"key\": ";
  util::json::appendString(content, key);
  content += "\n}\n";
  std::string path = dir + "/" + name;
  // fchmod sets 0600 also when the file already existed, since the mode given to open applies only
  // on creation and is reduced by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::fchmod(fd, 0600) != 0 ||
      ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    if (fd >= 0) {
      ::close(fd);
    }
    throw std::runtime_error("test gateway: cannot write " + path);
  }
  ::close(fd);
  return path;
}

ReplyHandler TestGateway::findRoute(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Route* best = nullptr;
  size_t bestLen = 0;
  for (const Route& r : routes_) {
    if (r.method != method) {
      continue;
    }
    if (r.path == path) {
      return r.handler;
    }
    if (!r.path.empty() && r.path.back() == '*') {
      std::string_view prefix(r.path.data(), r.path.size() - 1);
      if (path.compare(0, prefix.size(), prefix) == 0 && (!best || prefix.size() > bestLen)) {
        best = &r;
        bestLen = prefix.size();
      }
    }
  }
  return best ? best->handler : ReplyHandler();
}

// wait_for returns true as soon as stopping_ is set, so the result is false when the gateway
// stopped and true when the whole time passed.
bool TestGateway::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

void TestGateway::handle(const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader* reader) {
  // The target is split at the first '?': "/a?b=1" gives path "/a" and query "b=1"; "/a" gives an
  // empty query.
  RecordedRequest rec;
  rec.method = req.method;
  rec.target = req.target;
  size_t q = rec.target.find('?');
  rec.path = rec.target.substr(0, q);
  rec.query = q == std::string::npos ? std::string() : rec.target.substr(q + 1);
  rec.headers = req.headers;
  auto hidden = rec.headers.find(kHiddenContentType);
  // Undoes the swap made before routing: the substituted application/octet-stream is erased and
  // the original multipart type put back under Content-Type.
  if (hidden != rec.headers.end()) {
    std::string original = hidden->second;
    rec.headers.erase(hidden);
    rec.headers.erase("Content-Type");
    rec.headers.emplace("Content-Type", original);
  }
  rec.remotePort = req.remote_port;
  if (reader != nullptr) {
    // The reader passes the whole body to the callback in parts; its result says whether the body
    // arrived in full.
    rec.bodyComplete = (*reader)([&](const char* data, size_t len) {
      rec.body.append(data, len);
      return true;
    });
  }
  {
    // Recorded before any route is consulted, so a request whose body broke off, or that has no
    // route, is still seen by the test.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(rec);
  }
  cv_.notify_all();
  if (!rec.bodyComplete) {
    res.status = 400;
    return;
  }

  ReplyHandler handler = findRoute(rec.method, rec.path);
  Reply reply = handler ? handler(rec)
                        : Reply::error(404, "not_found",
                                       "test gateway: no route for " + rec.method + " " + rec.path);
  // A delay ends early when the gateway stops, and the request is then answered 503.
  if (reply.delay.count() > 0 && !sleepFor(reply.delay)) {
    res.status = 503;
    return;
  }
  respond(reply, res);
}

// Replies without streaming options are sent whole from body; chunked, a fill, a pause or a cut
// sends them through a content provider that builds the bytes as asked.
void TestGateway::respond(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) {
    res.headers.emplace(name, value);
  }
  bool streamed =
      reply.chunked || reply.fillBytes > 0 || reply.pauseAt.has_value() || reply.cutAt.has_value();
  if (!streamed) {
    res.body = reply.body;
    if (!reply.contentType.empty()) {
      res.set_header("Content-Type", reply.contentType);
    }
    return;
  }

  struct State {
    Reply reply;
    bool paused = false;
  };
  // The reply sits in shared state because the provider lambdas are kept by the response after
  // this call returns; paused makes the pause happen once per reply, not once per piece.
  auto state = std::make_shared<State>(State{reply});
  const uint64_t total = reply.size();
  // Sends the next piece from `offset`: pauses and cuts fall on piece boundaries.
  auto next = [this, state, total](uint64_t offset, httplib::DataSink& sink) {
    const Reply& r = state->reply;
    if (r.cutAt && offset >= *r.cutAt) {
      return false;  // cpp-httplib closes the connection
    }
    if (r.pauseAt && offset >= *r.pauseAt && !state->paused) {
      state->paused = true;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++pauses_;
      }
      cv_.notify_all();
      if (!sleepFor(r.pause)) {
        return false;
      }
    }
    // A piece ends at 64 KiB, at cutAt or at pauseAt, whichever is first. With pauseAt 100000 in a
    // larger reply: 0 to 65536, then 65536 to 100000, then the pause, then 100000 to 165536.
    uint64_t end = std::min(total, offset + kPieceBytes);
    if (r.cutAt && offset < *r.cutAt) {
      end = std::min(end, *r.cutAt);
    }
    if (r.pauseAt && offset < *r.pauseAt) {
      end = std::min(end, *r.pauseAt);
    }
    std::string piece = replyBytes(r, offset, end - offset);
    return sink.write(piece.data(), piece.size());
  };
  if (reply.chunked) {
    res.set_chunked_content_provider(reply.contentType,
                                     [next, total](size_t offset, httplib::DataSink& sink) {
                                       // Chunked output declares no length, so done() marks the
                                       // end once every byte has been sent.
                                       if (offset >= total) {
                                         sink.done();
                                         return true;
                                       }
                                       return next(offset, sink);
                                     });
  } else {
    // The declared length is always total, so a cut leaves the client short of bytes it was
    // promised.
    res.set_content_provider(
        total, reply.contentType,
        [next](size_t offset, size_t, httplib::DataSink& sink) { return next(offset, sink); });
  }
}

}  // namespace lvg::testing
