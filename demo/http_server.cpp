#include "http_server.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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
};

MHD_Result countHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* stats = static_cast<HeaderStats*>(cls);
  ++stats->count;
  stats->longest =
      std::max(stats->longest, std::strlen(key) + 2 + (value ? std::strlen(value) : 0));
  return MHD_YES;
}

}  // namespace

struct HttpServer::Connection {
  int fd = -1;
  Clock::time_point since;  // connected, or the previous answer sent
  bool busy = false;        // headers complete, answer not yet sent
  bool shut = false;
};

struct HttpServer::Request {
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
};

namespace {

MHD_Result accessCallback(void* cls, MHD_Connection* connection, const char* url,
                          const char* method, const char*, const char* uploadData,
                          size_t* uploadDataSize, void** requestContext) {
  auto* server = static_cast<HttpServer*>(cls);
  auto*& req = reinterpret_cast<HttpServer::Request*&>(*requestContext);
  return server->handle(connection, req, method, url, uploadData, uploadDataSize) ? MHD_YES
                                                                                  : MHD_NO;
}

void completedCallback(void* cls, MHD_Connection*, void** requestContext,
                       MHD_RequestTerminationCode) {
  static_cast<HttpServer*>(cls)->completed(static_cast<HttpServer::Request*>(*requestContext));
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

HttpServer::HttpServer(Gateway& gateway, std::string keyDigest, ServerLimits limits)
    : gateway_(gateway), keyDigest_(std::move(keyDigest)), limits_(limits) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(int listenFd) {
  listenFd_ = listenFd;
  // One event loop per core: a connection costs a worker only while its request is handled.
  daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC, 0, nullptr, nullptr,
      &accessCallback, this, MHD_OPTION_LISTEN_SOCKET, listenFd, MHD_OPTION_THREAD_POOL_SIZE, 2u,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.connectionMemory, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(limits_.idleTimeout.count()), MHD_OPTION_CONNECTION_LIMIT,
      limits_.connectionLimit, MHD_OPTION_NOTIFY_COMPLETED, &completedCallback, this,
      MHD_OPTION_NOTIFY_CONNECTION, &connectionCallback, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    return false;
  }
  watchdog_ = std::thread([this] { watch(); });
  return true;
}

void HttpServer::beginDrain() {
  std::lock_guard lock(mu_);
  if (daemon_ == nullptr || draining_) {
    return;
  }
  draining_ = true;
  // The library hands the listening socket back; nothing more is accepted once it is closed.
  MHD_socket fd = MHD_quiesce_daemon(daemon_);
  if (fd != MHD_INVALID_SOCKET) {
    ::close(fd);
  }
  listenFd_ = -1;
  wake_.notify_all();
}

unsigned HttpServer::openConnections() const {
  std::lock_guard lock(mu_);
  return static_cast<unsigned>(connections_.size());
}

void HttpServer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (watchdog_.joinable()) {
    watchdog_.join();
  }
  if (daemon_ != nullptr) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
}

// Closes connections whose headers have taken longer than the deadline, idle ones included,
// and during a drain every connection without a request in progress. The connection's entry
// is removed (under the same lock) before the library closes its socket, so the descriptor
// shut down here is still that connection's.
void HttpServer::watch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const auto now = Clock::now();
    for (Connection* c : connections_) {
      if (!c->busy && !c->shut && (draining_ || now - c->since >= limits_.headerDeadline)) {
        c->shut = true;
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
  c->since = Clock::now();
  const int one = 1;
  ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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

bool HttpServer::handle(MHD_Connection* connection, Request*& req, const char* method,
                        const char* url, const char* data, size_t* size) {
  if (req == nullptr) {
    req = new Request;
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    req->connection = info ? static_cast<Connection*>(info->socket_context) : nullptr;
    req->method = method;
    req->path = url;
    req->start = Clock::now();
    if (req->connection != nullptr) {
      std::lock_guard lock(mu_);
      req->connection->busy = true;
    }
    begin(connection, *req);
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

void HttpServer::begin(MHD_Connection* connection, Request& req) {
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

  // Everything but the content of a download link (authorised by its signature) needs the key.
  if (req.route == nullptr || req.route->action != Action::kContent) {
    const auto auth = header(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    constexpr std::string_view kBearer = "Bearer ";
    const bool ok = auth && auth->size() > kBearer.size() &&
                    auth->compare(0, kBearer.size(), kBearer) == 0 &&
                    equalConstantTime(sha256(auth->substr(kBearer.size())), keyDigest_);
    if (!ok) {
      answer(connection, req, errorReply(401, "unauthorized", "缺少或错误的用户 Key"));
      return;
    }
  }
  if (req.route == nullptr) {
    if (allowed.empty()) {
      answer(connection, req, errorReply(404, "not_found", "接口或资源不存在"));
    } else {
      answer(
          connection, req,
          errorReply(405, "method_not_allowed", "该接口不接受 " + printable(req.method) + " 请求"),
          allowed.c_str());
    }
    return;
  }

  const bool upload = req.route->action == Action::kUpload;
  req.limit = upload ? Gateway::kUploadLimit + kMultipartOverhead : limits_.jsonBody;
  if (auto enc = header(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_ENCODING);
      enc && *enc != "identity") {
    answer(connection, req,
           errorReply(415, "unsupported_media_type", "不接受压缩的请求体（Content-Encoding）"));
    return;
  }
  const auto length = header(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (!upload && !length &&
      header(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
    answer(connection, req,
           errorReply(411, "length_required", "请求体须带 Content-Length，不接受分块传输"));
    return;
  }
  if (length) {
    auto n = parseDecimal(*length, 18);
    if (n && static_cast<uint64_t>(*n) > req.limit) {
      answer(connection, req,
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
      answer(
          connection, req,
          errorReply(400, "invalid_request", "上传须为 multipart/form-data，文件放在 file 部分"));
    }
  }
}

void HttpServer::finish(MHD_Connection* connection, Request& req) {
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
    case Action::kContent:
      reply = gateway_.content(id, header(connection, MHD_GET_ARGUMENT_KIND, "exp"),
                               header(connection, MHD_GET_ARGUMENT_KIND, "sig"));
      break;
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
  bool draining;
  {
    std::lock_guard lock(mu_);
    draining = draining_;
  }
  if (draining) {
    MHD_add_response_header(res, MHD_HTTP_HEADER_CONNECTION, "close");
  }
  MHD_queue_response(connection, static_cast<unsigned>(reply.status), res);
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
  if (req->connection != nullptr) {
    std::lock_guard lock(mu_);
    req->connection->busy = false;
    req->connection->since = Clock::now();
  }
  delete req;
}

}  // namespace lvg::demo
