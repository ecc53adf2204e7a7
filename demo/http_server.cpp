#include "http_server.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "crypto.h"

namespace lvg::demo {
namespace {

using Clock = std::chrono::steady_clock;

enum class Action {
  kMe,
  kModels,
  kLedger,
  kFiles,
  kNotifications,
  kReadNotification,
  kQuote,
  kSubmit,
  kTask,
  kCancel,
  kDownloadLink,
  kContent,
  kUpload,
};

struct Route {
  std::string_view method;
  std::string_view pattern;  // "*" stands for one non-empty path segment, the ID
  Action action;
};

constexpr Route kRoutes[] = {
    {"GET", "/v1/me", Action::kMe},
    {"GET", "/v1/models", Action::kModels},
    {"GET", "/v1/ledger", Action::kLedger},
    {"GET", "/v1/files", Action::kFiles},
    {"GET", "/v1/notifications", Action::kNotifications},
    {"POST", "/v1/notifications/*/read", Action::kReadNotification},
    {"POST", "/v1/quotes", Action::kQuote},
    {"POST", "/v1/tasks", Action::kSubmit},
    {"GET", "/v1/tasks/*", Action::kTask},
    {"POST", "/v1/tasks/*/cancel", Action::kCancel},
    {"POST", "/v1/files/*/download-link", Action::kDownloadLink},
    {"GET", "/v1/files/*/content", Action::kContent},
    {"POST", "/v1/uploads", Action::kUpload},
};

// Multipart framing around the file: part headers and boundaries.
constexpr size_t kMultipartOverhead = 64 * 1024;
// A chunked upload has no declared length: past its limit the rest is read and dropped, so
// that the 413 follows a complete request, up to this much; then the connection is cut.
constexpr size_t kDropLimit = 16 * 1024 * 1024;

bool matchPath(std::string_view pattern, std::string_view path, std::string& id) {
  size_t p = 0;
  size_t q = 0;
  while (p < pattern.size() && q < path.size()) {
    if (pattern[p] == '*') {
      size_t end = path.find('/', q);
      if (end == std::string_view::npos) {
        end = path.size();
      }
      if (end == q) {
        return false;
      }
      id = std::string(path.substr(q, end - q));
      q = end;
      ++p;
    } else if (pattern[p] == path[q]) {
      ++p;
      ++q;
    } else {
      return false;
    }
  }
  return p == pattern.size() && q == path.size();
}

std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  return out;
}

std::optional<std::string> header(MHD_Connection* c, MHD_ValueKind kind, const char* name) {
  const char* v = MHD_lookup_connection_value(c, kind, name);
  if (v == nullptr) {
    return std::nullopt;
  }
  return std::string(v);
}

Page page(MHD_Connection* c) {
  return Page{header(c, MHD_GET_ARGUMENT_KIND, "limit"),
              header(c, MHD_GET_ARGUMENT_KIND, "offset")};
}

struct HeaderStats {
  size_t count = 0;
  size_t longest = 0;
  size_t lengths = 0;  // Content-Length lines
};

bool equalCaseless(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// The answer to a head the relay refused, by its marker (the same as the checks below give).
Reply refusedHead(const std::string& marker) {
  if (marker == kRefusedLength) {
    return errorReply(400, "invalid_request", "Content-Length 须为十进制数字");
  }
  if (marker == kRefusedLengths) {
    return errorReply(400, "invalid_request", "请求带有多个 Content-Length");
  }
  if (marker == kRefusedLengthAndCoding) {
    return errorReply(400, "invalid_request", "Content-Length 与 Transfer-Encoding 不能同时出现");
  }
  if (marker == kRefusedCoding) {
    return errorReply(501, "not_implemented", "只支持 chunked 传输编码（Transfer-Encoding）");
  }
  if (marker == kRefusedLine) {
    return errorReply(400, "invalid_request", "请求行格式错误");
  }
  if (marker == kRefusedVersion) {
    return errorReply(505, "http_version_not_supported", "只支持 HTTP/1.0 与 HTTP/1.1");
  }
  return errorReply(400, "invalid_request", "请求头格式错误");
}

// A method or target of a refused request line as the relay carried it (every %XX is a byte
// it escaped), back to the bytes that were read.
std::string carriedBack(std::string_view s) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Hands a download's shared bytes to the library piece by piece.
ssize_t readBytes(void* cls, uint64_t pos, char* buf, size_t max) {
  const std::string& bytes = **static_cast<Bytes*>(cls);
  if (pos >= bytes.size()) {
    return MHD_CONTENT_READER_END_OF_STREAM;
  }
  const size_t n = std::min<size_t>(max, bytes.size() - static_cast<size_t>(pos));
  std::copy_n(bytes.data() + pos, n, buf);
  return static_cast<ssize_t>(n);
}

void releaseBytes(void* cls) { delete static_cast<Bytes*>(cls); }

MHD_Result countHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* stats = static_cast<HeaderStats*>(cls);
  ++stats->count;
  if (::strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
    ++stats->lengths;
  }
  stats->longest =
      std::max(stats->longest, std::strlen(key) + 2 + (value ? std::strlen(value) : 0));
  return MHD_YES;
}

}  // namespace

struct HttpServer::Connection {
  int fd = -1;                               // the library's end of the relay
  std::shared_ptr<RequestGuard::Link> link;  // the client's side of it
  // When the connection is cut: the headers' deadline from the connection or the previous
  // answer, then the body's from the end of the headers, then the answer's once it is queued.
  Clock::time_point deadline;
  bool busy = false;  // headers complete, answer not yet sent
  bool shut = false;
};

struct HttpServer::Request {
  std::string rawUri;    // as received, before the library decodes it
  bool started = false;  // the headers are complete and checked
  Connection* connection = nullptr;
  const Route* route = nullptr;
  std::string id;
  std::string method;
  std::string path;
  Clock::time_point start;
  int status = 0;
  bool answered = false;
  size_t limit = 0;
  size_t received = 0;
  bool tooLarge = false;
  bool malformed = false;
  std::string body;
  // Uploads: the multipart parser and the file part it found.
  MHD_PostProcessor* parts = nullptr;
  std::string filename;
  std::string file;
  bool inFile = false;
  bool sawFile = false;
  // A refusal of a request without a body, answered once the request is complete, so that
  // the connection and the requests pipelined behind it stay.
  std::optional<Reply> early;
  std::string earlyAllow;
  bool close = false;  // the answer ends the connection (its framing cannot be trusted)
  // Downloads: a slot is held until the request completes; `waiting` while it is drawn.
  bool download = false;
  bool waiting = false;
  Bytes bytes;
  std::string mediaType;
};

namespace {

// Called once the request line is read: the request's state starts here, with the target as
// it was sent (the library decodes its copy in place).
void* uriCallback(void*, const char* uri, MHD_Connection*) {
  auto* req = new HttpServer::Request;
  req->rawUri = uri != nullptr ? uri : "";
  req->start = Clock::now();
  return req;
}

MHD_Result accessCallback(void* cls, MHD_Connection* connection, const char* url,
                          const char* method, const char* version, const char* uploadData,
                          size_t* uploadDataSize, void** requestContext) {
  auto* server = static_cast<HttpServer*>(cls);
  auto* req = static_cast<HttpServer::Request*>(*requestContext);
  return server->handle(connection, req, method, url, version, uploadData, uploadDataSize) ? MHD_YES
                                                                                           : MHD_NO;
}

void completedCallback(void* cls, MHD_Connection* connection, void** requestContext,
                       MHD_RequestTerminationCode) {
  auto* req = static_cast<HttpServer::Request*>(*requestContext);
  if (req != nullptr && !req->started) {
    // Answered by the library itself (a head it could not take): logged with its status, where
    // the library can tell it (0.9.75 and later; 0 before).
#if MHD_VERSION >= 0x00097500
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_HTTP_STATUS);
    req->status = info != nullptr ? static_cast<int>(info->http_status) : 0;
#else
    (void)connection;
    req->status = 0;
#endif
    req->method = "-";
    req->path = req->rawUri.substr(0, req->rawUri.find('?'));
  }
  static_cast<HttpServer*>(cls)->completed(req);
  *requestContext = nullptr;
}

void connectionCallback(void* cls, MHD_Connection* connection, void** socketContext,
                        MHD_ConnectionNotificationCode code) {
  auto* server = static_cast<HttpServer*>(cls);
  auto*& state = reinterpret_cast<HttpServer::Connection*&>(*socketContext);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    server->connectionStarted(connection, state);
  } else {
    server->connectionClosed(state);
    state = nullptr;
  }
}

MHD_Result partCallback(void* cls, MHD_ValueKind, const char* key, const char* filename,
                        const char*, const char*, const char* data, uint64_t offset, size_t size) {
  auto* req = static_cast<HttpServer::Request*>(cls);
  if (offset == 0) {
    req->inFile = key != nullptr && std::strcmp(key, "file") == 0 && !req->sawFile;
    if (req->inFile) {
      req->sawFile = true;
      req->filename = filename ? filename : "";
    }
  }
  if (req->inFile) {
    if (req->file.size() + size > Gateway::kUploadLimit) {
      req->tooLarge = true;
      return MHD_NO;
    }
    req->file.append(data, size);
  }
  return MHD_YES;
}

}  // namespace

HttpServer::HttpServer(Gateway& gateway, Renderer& renderer, std::string keyDigest,
                       ServerLimits limits)
    : gateway_(gateway),
      renderer_(renderer),
      keyDigest_(std::move(keyDigest)),
      limits_(limits),
      guard_(RequestGuard::Options{limits.connectionMemory, limits.connectionLimit,
                                   std::chrono::milliseconds(limits.idleTimeout)},
             [this](int fd, const sockaddr* addr, socklen_t length) {
               return MHD_add_connection(daemon_, fd, addr, length) == MHD_YES;
             }) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(int listenFd) {
  // One event loop per core: a connection costs a worker only while its request is handled.
  // Downloads wait for their bytes suspended, so the loops go on with other connections. The
  // relay accepts the connections and hands the library its end of each.
  daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME |
          MHD_USE_NO_LISTEN_SOCKET,
      0, nullptr, nullptr, &accessCallback, this, MHD_OPTION_THREAD_POOL_SIZE, 2u,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.connectionMemory, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(limits_.idleTimeout.count()), MHD_OPTION_CONNECTION_LIMIT,
      limits_.connectionLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits_.perClientConnections,
      MHD_OPTION_URI_LOG_CALLBACK, &uriCallback, this, MHD_OPTION_NOTIFY_COMPLETED,
      &completedCallback, this, MHD_OPTION_NOTIFY_CONNECTION, &connectionCallback, this,
      MHD_OPTION_END);
  if (daemon_ == nullptr) {
    return false;
  }
  if (!guard_.start(listenFd)) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    return false;
  }
  watchdog_ = std::thread([this] { watch(); });
  return true;
}

void HttpServer::beginDrain() {
  {
    std::lock_guard lock(mu_);
    if (daemon_ == nullptr || draining_) {
      return;
    }
    draining_ = true;
    wake_.notify_all();
  }
  guard_.stopAccepting();
}

unsigned HttpServer::openConnections() const { return guard_.connections(); }

void HttpServer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (watchdog_.joinable()) {
    watchdog_.join();
  }
  // Nothing more is handed to the library once it stops.
  guard_.stopAccepting();
  // Every suspended download is resumed (with no bytes) before the library may stop.
  renderer_.stop();
  if (daemon_ != nullptr) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
  guard_.stop();
}

// Closes connections past their deadline (headers, body or answer), idle ones included, and
// during a drain every connection without a request in progress. The connection's entry
// is removed (under the same lock) before the library closes its socket, so the descriptor
// shut down here is still that connection's.
void HttpServer::watch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const auto now = Clock::now();
    for (Connection* c : connections_) {
      if (!c->shut && (now >= c->deadline || (draining_ && !c->busy))) {
        c->shut = true;
        if (c->link) {
          guard_.cut(c->link);
        }
        ::shutdown(c->fd, SHUT_RDWR);
      }
    }
    wake_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void HttpServer::connectionStarted(MHD_Connection* connection, Connection*& state) {
  auto* c = new Connection;
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  c->fd = info ? info->connect_fd : -1;
  c->link = guard_.claim(c->fd);
  c->deadline = Clock::now() + limits_.headerDeadline;
  state = c;
  std::lock_guard lock(mu_);
  connections_.insert(c);
}

void HttpServer::connectionClosed(Connection* state) {
  if (state == nullptr) {
    return;
  }
  {
    std::lock_guard lock(mu_);
    connections_.erase(state);
  }
  delete state;
}

bool HttpServer::handle(MHD_Connection* connection, Request* req, const char* method,
                        const char* url, const char* version, const char* data, size_t* size) {
  if (req == nullptr) {
    return false;  // the request line was never reported: cannot happen
  }
  if (!req->started) {
    req->started = true;
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    req->connection = info ? static_cast<Connection*>(info->socket_context) : nullptr;
    req->method = method;
    req->path = url;
    if (req->connection != nullptr) {
      std::lock_guard lock(mu_);
      req->connection->busy = true;
      req->connection->deadline = req->start + limits_.bodyDeadline;
    }
    begin(connection, *req, version != nullptr ? version : "");
    return true;
  }
  if (req->waiting) {  // resumed: the download's bytes are drawn
    req->waiting = false;
    sendDownload(connection, *req);
    return true;
  }
  if (*size > 0) {
    const size_t n = *size;
    *size = 0;
    if (req->answered) {
      return true;  // what follows an early answer is read and dropped; the connection closes
    }
    req->received += n;
    if (req->received > req->limit) {
      req->tooLarge = true;
    }
    if (req->tooLarge || req->malformed) {
      return req->received <= req->limit + kDropLimit;
    }
    if (req->parts != nullptr) {
      if (MHD_post_process(req->parts, data, n) != MHD_YES && !req->tooLarge) {
        req->malformed = true;
      }
    } else {
      req->body.append(data, n);
    }
    return true;
  }
  if (!req->answered) {
    finish(connection, *req);
  }
  return true;
}

void HttpServer::begin(MHD_Connection* connection, Request& req, std::string_view version) {
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  std::string allowed;
  for (const Route& r : kRoutes) {
    std::string id;
    if (matchPath(r.pattern, req.path, id)) {
      if (r.method == method) {
        req.route = &r;
        req.id = std::move(id);
        break;
      }
      allowed += (allowed.empty() ? "" : ", ") + std::string(r.method);
    }
  }

  HeaderStats stats;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &countHeader, &stats);
  if (stats.count > limits_.maxHeaders || stats.longest > limits_.maxHeaderLine) {
    answer(connection, req, errorReply(431, "header_too_large", "请求头过多或过长"));
    return;
  }

  // Framing first, before the key: a request whose end cannot be told for sure is refused
  // and its connection closed, so that nothing hidden in it is read as a next request.
  const auto length = header(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  const auto transfer = header(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
  req.close = true;
  // A head the relay in front did not hand over as it came (request_guard.h).
  const auto refused = header(connection, MHD_HEADER_KIND, kRefusedHeadField);
  if (refused && *refused != kRefusedHost) {
    if (*refused == kRefusedLine || *refused == kRefusedVersion) {
      // Logged as read, not as the library decoded the relay's stand-in.
      req.method = carriedBack(req.method);
      req.path = carriedBack(req.rawUri.substr(0, req.rawUri.find('?')));
    }
    answer(connection, req, refusedHead(*refused));
    return;
  }
  if (stats.lengths > 1) {
    answer(connection, req, errorReply(400, "invalid_request", "请求带有多个 Content-Length"));
    return;
  }
  if (transfer && length) {
    answer(connection, req,
           errorReply(400, "invalid_request", "Content-Length 与 Transfer-Encoding 不能同时出现"));
    return;
  }
  if (transfer && !equalCaseless(*transfer, "chunked")) {
    answer(connection, req,
           errorReply(501, "not_implemented", "只支持 chunked 传输编码（Transfer-Encoding）"));
    return;
  }
  const bool hasBody = transfer || (length && *length != "0");
  if (method == "GET" && hasBody) {
    answer(connection, req, errorReply(400, "invalid_request", "GET 请求不能带请求体"));
    return;
  }
  req.close = false;

  if ((refused && *refused == kRefusedHost) ||
      (version == MHD_HTTP_VERSION_1_1 &&
       !header(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST))) {
    refuse(connection, req, errorReply(400, "invalid_request", "HTTP/1.1 请求须带 Host 请求头"));
    return;
  }
  // The library decodes %00 into the end of its copy of the path: refuse it rather than
  // serve the path before it.
  if (const size_t q = req.rawUri.find('?');
      req.rawUri.substr(0, q).find("%00") != std::string::npos) {
    refuse(connection, req, errorReply(400, "invalid_request", "路径中不能含有 NUL 字符"));
    return;
  }

  // Everything but the content of a download link (authorised by its signature) needs the key.
  if (req.route == nullptr || req.route->action != Action::kContent) {
    const auto auth = header(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    constexpr std::string_view kBearer = "Bearer ";
    const bool ok = auth && auth->size() > kBearer.size() &&
                    auth->compare(0, kBearer.size(), kBearer) == 0 &&
                    equalConstantTime(sha256(auth->substr(kBearer.size())), keyDigest_);
    if (!ok) {
      refuse(connection, req, errorReply(401, "unauthorized", "缺少或错误的用户 Key"));
      return;
    }
  }
  if (req.route == nullptr) {
    if (allowed.empty()) {
      refuse(connection, req, errorReply(404, "not_found", "接口或资源不存在"));
    } else {
      refuse(
          connection, req,
          errorReply(405, "method_not_allowed", "该接口不接受 " + printable(req.method) + " 请求"),
          allowed.c_str());
    }
    return;
  }

  const bool upload = req.route->action == Action::kUpload;
  req.limit = upload ? Gateway::kUploadLimit + kMultipartOverhead : limits_.jsonBody;
  if (auto enc = header(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_ENCODING);
      enc && !equalCaseless(*enc, "identity")) {
    refuse(connection, req,
           errorReply(415, "unsupported_media_type", "不接受压缩的请求体（Content-Encoding）"));
    return;
  }
  if (!upload && transfer) {
    refuse(connection, req,
           errorReply(411, "length_required", "请求体须带 Content-Length，不接受分块传输"));
    return;
  }
  if (length) {
    auto n = parseDecimal(*length, 18);
    if (!n || static_cast<uint64_t>(*n) > req.limit) {
      refuse(connection, req,
             errorReply(413, "payload_too_large",
                        upload ? "文件超过 10MiB 上传限制" : "请求体超过 256KiB 限制"));
      return;
    }
  }
  if (upload) {
    const auto type = header(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    if (type && type->rfind("multipart/form-data", 0) == 0) {
      req.parts = MHD_create_post_processor(connection, 16 * 1024, &partCallback, &req);
    }
    if (req.parts == nullptr) {
      refuse(
          connection, req,
          errorReply(400, "invalid_request", "上传须为 multipart/form-data，文件放在 file 部分"));
    }
  }
}

// A request with a body is answered at once (the body is not waited for, and the connection
// ends with the answer); one without is answered when it is complete, like any other.
void HttpServer::refuse(MHD_Connection* connection, Request& req, Reply reply, const char* allow) {
  const auto length = header(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  const bool hasBody = header(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) ||
                       (length && *length != "0");
  if (hasBody) {
    answer(connection, req, std::move(reply), allow);
    return;
  }
  req.early = std::move(reply);
  req.earlyAllow = allow != nullptr ? allow : "";
}

void HttpServer::finish(MHD_Connection* connection, Request& req) {
  if (req.early) {
    answer(connection, req, std::move(*req.early),
           req.earlyAllow.empty() ? nullptr : req.earlyAllow.c_str());
    return;
  }
  if (req.tooLarge) {
    answer(connection, req, errorReply(413, "payload_too_large", "文件超过 10MiB 上传限制"));
    return;
  }
  if (req.malformed) {
    answer(connection, req, errorReply(400, "invalid_request", "上传内容不完整或格式错误"));
    return;
  }
  const std::string& id = req.id;
  Reply reply;
  switch (req.route->action) {
    case Action::kMe:
      reply = gateway_.me();
      break;
    case Action::kModels:
      reply = gateway_.models();
      break;
    case Action::kLedger:
      reply = gateway_.ledger(page(connection));
      break;
    case Action::kFiles:
      reply = gateway_.files(page(connection));
      break;
    case Action::kNotifications:
      reply = gateway_.notifications(page(connection));
      break;
    case Action::kReadNotification:
      reply = gateway_.readNotification(id);
      break;
    case Action::kQuote:
      reply = gateway_.quote(req.body);
      break;
    case Action::kSubmit:
      reply = gateway_.submit(header(connection, MHD_HEADER_KIND, "Idempotency-Key"), req.body);
      break;
    case Action::kTask:
      reply = gateway_.task(id);
      break;
    case Action::kCancel:
      reply = gateway_.cancel(id);
      break;
    case Action::kDownloadLink:
      reply = gateway_.downloadLink(id);
      break;
    case Action::kContent: {
      Download d = gateway_.content(id, header(connection, MHD_GET_ARGUMENT_KIND, "exp"),
                                    header(connection, MHD_GET_ARGUMENT_KIND, "sig"));
      if (d.error.status == 200) {
        startDownload(connection, req, d);
        return;
      }
      reply = std::move(d.error);
      break;
    }
    case Action::kUpload: {
      const bool complete = MHD_destroy_post_processor(req.parts) == MHD_YES && !req.malformed;
      req.parts = nullptr;
      if (!complete) {
        reply = errorReply(400, "invalid_request", "上传内容不完整或格式错误");
      } else if (!req.sawFile) {
        reply = errorReply(400, "invalid_request", "缺少 file 部分");
      } else {
        reply = gateway_.upload(req.filename, req.file);
      }
      break;
    }
  }
  answer(connection, req, std::move(reply));
}

void HttpServer::answer(MHD_Connection* connection, Request& req, Reply reply, const char* allow) {
  if (req.answered) {
    return;
  }
  req.answered = true;
  req.status = reply.status;
  MHD_Response* res =
      MHD_create_response_from_buffer(reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY);
  if (res == nullptr) {
    return;
  }
  MHD_add_response_header(res, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
  MHD_add_response_header(res, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  if (allow != nullptr) {
    MHD_add_response_header(res, MHD_HTTP_HEADER_ALLOW, allow);
  }
  if (reply.status == 503) {
    MHD_add_response_header(res, MHD_HTTP_HEADER_RETRY_AFTER, "1");
  }
  bool draining;
  {
    std::lock_guard lock(mu_);
    draining = draining_;
  }
  if (draining || req.close) {
    MHD_add_response_header(res, MHD_HTTP_HEADER_CONNECTION, "close");
  }
  setDeadline(req, limits_.sendDeadline);
  MHD_queue_response(connection, static_cast<unsigned>(reply.status), res);
  MHD_destroy_response(res);
}

void HttpServer::setDeadline(Request& req, std::chrono::milliseconds after) {
  if (req.connection != nullptr) {
    std::lock_guard lock(mu_);
    req.connection->deadline = Clock::now() + after;
  }
}

// A download holds a slot from here until the request completes. Its bytes are shared with
// the other downloads of the same artifact in progress, or drawn on the renderer while the
// connection is suspended.
void HttpServer::startDownload(MHD_Connection* connection, Request& req, const Download& download) {
  bool full;
  {
    std::lock_guard lock(mu_);
    full = downloads_ >= limits_.maxDownloads;
    if (!full) {
      ++downloads_;
      req.download = true;
    }
  }
  if (full) {
    answer(connection, req, errorReply(503, "service_busy", "同时进行的下载过多，请稍后重试"));
    return;
  }
  req.mediaType = download.mediaType;
  if (Bytes bytes = renderer_.shared(download.artifactId)) {
    req.bytes = std::move(bytes);
    sendDownload(connection, req);
    return;
  }
  req.waiting = true;
  MHD_suspend_connection(connection);
  renderer_.fetch(download.artifactId, download.drawing, [this, connection, r = &req](Bytes b) {
    {
      std::lock_guard lock(mu_);
      r->bytes = std::move(b);
    }
    MHD_resume_connection(connection);
  });
}

void HttpServer::sendDownload(MHD_Connection* connection, Request& req) {
  Bytes bytes;
  {
    std::lock_guard lock(mu_);
    bytes = std::move(req.bytes);
  }
  if (!bytes) {
    req.close = true;
    answer(connection, req, errorReply(503, "service_busy", "网关正在停止"));
    return;
  }
  req.answered = true;
  req.status = 200;
  const uint64_t size = bytes->size();
  MHD_Response* res = MHD_create_response_from_callback(size, size_t{16} * 1024, &readBytes,
                                                        new Bytes(std::move(bytes)), &releaseBytes);
  if (res == nullptr) {
    return;
  }
  MHD_add_response_header(res, MHD_HTTP_HEADER_CONTENT_TYPE, req.mediaType.c_str());
  MHD_add_response_header(res, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  bool draining;
  {
    std::lock_guard lock(mu_);
    draining = draining_;
  }
  if (draining) {
    MHD_add_response_header(res, MHD_HTTP_HEADER_CONNECTION, "close");
  }
  setDeadline(req, limits_.sendDeadline);
  MHD_queue_response(connection, MHD_HTTP_OK, res);
  MHD_destroy_response(res);
}

void HttpServer::completed(Request* req) {
  if (req == nullptr) {
    return;
  }
  if (req->parts != nullptr) {
    MHD_destroy_post_processor(req->parts);
  }
  if (req->status != 0) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - req->start).count();
    // The path only: the query of a download link holds its signature.
    std::fprintf(stderr, "%s %s %d %lldms\n", printable(req->method).c_str(),
                 printable(req->path).c_str(), req->status, static_cast<long long>(ms));
  }
  {
    std::lock_guard lock(mu_);
    if (req->download) {
      --downloads_;
    }
    if (req->connection != nullptr) {
      req->connection->busy = false;
      req->connection->deadline = Clock::now() + limits_.headerDeadline;
    }
  }
  delete req;
}

}  // namespace lvg::demo
