// The demo gateway's HTTP side: libmicrohttpd runs the connections on an epoll event loop
// with a fixed memory pool per connection, behind a relay that accepts them and reads each
// request head before the library does (request_guard.h); this adds what the library leaves to
// its user: routing, the key check, strict request framing, body limits, total deadlines for a
// request's headers, its body and its answer, artifact downloads drawn off the event loops and
// capped, and a bounded drain when the gateway stops.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "gateway.h"
#include "renderer.h"
#include "request_guard.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace lvg::demo {

struct ServerLimits {
  // The request line and all header lines of a request share one pool of this size; a request
  // that does not fit is answered 414 (request line) or 431 (headers) and the connection closed.
  size_t connectionMemory = 32 * 1024;
  size_t maxHeaderLine = 8 * 1024;                  // one header line, name and value
  size_t maxHeaders = 64;                           // header lines in one request
  size_t jsonBody = 256 * 1024;                     // bodies of the JSON endpoints
  std::chrono::milliseconds headerDeadline{10000};  // from connect (or the previous answer)
  std::chrono::milliseconds bodyDeadline{30000};    // from the end of the headers to the answer
  std::chrono::milliseconds sendDeadline{60000};    // from the answer queued to its last byte
  std::chrono::seconds idleTimeout{10};             // no byte in either direction
  unsigned connectionLimit = 4000;
  unsigned perClientConnections = 512;  // connections from one client address
  unsigned maxDownloads = 64;           // artifact downloads in progress at once
};

class HttpServer {
 public:
  // listenFd: a bound, listening socket that the server takes over.
  // The renderer draws artifacts for downloads; the server stops it before its own end.
  HttpServer(Gateway& gateway, Renderer& renderer, std::string keyDigest, ServerLimits limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts serving on listenFd (which it takes over); false when the server cannot start.
  bool start(int listenFd);
  // Stops accepting, answers what is in progress with Connection: close and drops idle
  // connections and connections whose headers are still arriving.
  void beginDrain();
  // Connections still open.
  unsigned openConnections() const;
  // Closes everything that is left and waits for the server's threads.
  void stop();

  // Called from the library's callbacks (http_server.cpp), on its threads.
  struct Connection;
  struct Request;
  void connectionStarted(MHD_Connection* connection, Connection*& state);
  void connectionClosed(Connection* state);
  bool handle(MHD_Connection* connection, Request* req, const char* method, const char* url,
              const char* version, const char* data, size_t* size);
  void completed(Request* req);

 private:
  void begin(MHD_Connection* connection, Request& req, std::string_view version);
  void finish(MHD_Connection* connection, Request& req);
  void refuse(MHD_Connection* connection, Request& req, Reply reply, const char* allow = nullptr);
  void answer(MHD_Connection* connection, Request& req, Reply reply, const char* allow = nullptr);
  void startDownload(MHD_Connection* connection, Request& req, const Download& download);
  void sendDownload(MHD_Connection* connection, Request& req);
  void setDeadline(Request& req, std::chrono::milliseconds after);
  void watch();

  Gateway& gateway_;
  Renderer& renderer_;
  const std::string keyDigest_;
  const ServerLimits limits_;
  MHD_Daemon* daemon_ = nullptr;
  RequestGuard guard_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::set<Connection*> connections_;
  bool draining_ = false;
  bool stopping_ = false;
  unsigned downloads_ = 0;  // downloads holding a slot
  std::thread watchdog_;
};

}  // namespace lvg::demo
