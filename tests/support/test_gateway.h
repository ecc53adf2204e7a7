// A real HTTP(S) gateway on an ephemeral loopback port, run on its own threads inside the test
// process. Routes are programmed per test; every request is recorded with its exact bytes.
//
//   TestGateway gw;
//   gw.on("GET", "/v1/me", Reply::data(R"({"id":"u1"})"));
//   std::string cfg = gw.writeConfig(dir.path());
//   auto r = runLvg({"--config", cfg, "me"}, "", gw.transport());
//   EXPECT_EQ(gw.lastRequest().header("Authorization"), "Bearer " + TestGateway::kKey);
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gateway/client.h"
#include "support/temp_dir.h"

namespace lvg::testing {

// One request as the gateway received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // path with query, exactly as sent
  std::string path;    // without the query
  std::string query;   // after "?", empty when none
  httplib::Headers headers;
  std::string body;          // raw bytes (chunked framing removed; multipart left untouched)
  bool bodyComplete = true;  // false when the client went away before the end of the body
  int remotePort = -1;

  bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
  size_t headerCount(const std::string& name) const { return headers.count(name); }
  // The first value of the header, empty when absent.
  std::string header(const std::string& name) const;
  bool chunked() const;
};

// What the gateway answers. The body sent is `body`, then `fillBytes` copies of `fill`, then
// `tail`; streaming options work on that whole byte sequence.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  uint64_t fillBytes = 0;
  char fill = 'x';
  std::string tail;

  // Wait before anything is sent (the status line included).
  std::chrono::milliseconds delay{0};
  // Send without Content-Length, in chunked transfer coding.
  bool chunked = false;
  // Stop for `pause` after `pauseAt` body bytes.
  std::optional<uint64_t> pauseAt;
  std::chrono::milliseconds pause{0};
  // Close the connection after `cutAt` body bytes (the declared length stays the full one).
  std::optional<uint64_t> cutAt;

  uint64_t size() const { return body.size() + fillBytes + tail.size(); }

  // A body as given, with status and content type.
  static Reply json(std::string body, int status = 200);
  static Reply text(int status, std::string body, std::string contentType = "text/html");
  // {"data":<dataJson>} under status 200.
  static Reply data(std::string_view dataJson);
  // {"error":{"code":...,"message":...}} under the given status.
  static Reply error(int status, std::string_view code, std::string_view message);
  static Reply redirect(int status, std::string location);
  // {"data":"xxx..."}, exactly `totalBytes` long (at least 11), generated while sending.
  static Reply envelopeOfSize(uint64_t totalBytes, int status = 200);

  Reply& withDelay(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  Reply& withChunked() {
    chunked = true;
    return *this;
  }
  Reply& withPause(uint64_t at, std::chrono::milliseconds d) {
    pauseAt = at;
    pause = d;
    return *this;
  }
  Reply& withCut(uint64_t at) {
    cutAt = at;
    return *this;
  }
  Reply& withHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// The SHA-256 of `data` in lower-case hexadecimal.
std::string sha256Hex(std::string_view data);

// The answer to POST /v1/files/A1/download-link: a link to /v1/files/A1/content for artifact A1
// of `size` bytes whose digest is `sha256`.
Reply artifactLink(std::string_view sha256, uint64_t size);

// Computes the answer from the request; called on a server thread.
using ReplyHandler = std::function<Reply(const RecordedRequest&)>;

class TestGateway {
 public:
  // A printable test key of 40 characters.
  static constexpr std::string_view kKey = "test-key-0123456789abcdefghijklmnopqrstuv";

  enum class Scheme { kHttp, kHttps };

  // Whether a recorded target keeps a bare "?" at its end as the client sent it: cpp-httplib 0.11
  // (Debian 12) does, 0.18 (Debian 13) drops it before the server sees the request.
  static bool keepsBareQuery();

  // Starts listening at once; https uses a self-signed certificate made for this gateway.
  explicit TestGateway(Scheme scheme = Scheme::kHttp);
  // An https gateway serving the given certificate chain (PEM: the leaf first) and key.
  TestGateway(const std::string& chainFile, const std::string& keyFile);
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  // "http://127.0.0.1:PORT" (or https).
  std::string url() const;
  int port() const { return port_; }

  // Routes by method and path (the query is not part of the match). A path ending in "*"
  // matches every path that starts with what precedes it. A later route for the same method and
  // path replaces the earlier one. Unrouted requests get 404 with an error envelope.
  TestGateway& on(std::string method, std::string path, Reply reply);
  TestGateway& on(std::string method, std::string path, ReplyHandler handler);
  // Each request takes the next reply; the last one repeats.
  TestGateway& onSequence(std::string method, std::string path, std::vector<Reply> replies);

  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  // The latest request; a default record when there was none.
  RecordedRequest lastRequest() const;
  // Waits until at least n requests were recorded; false on timeout.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(2)) const;
  // Waits until replies have reached their pause (`Reply::pauseAt`) n times in all, that is until
  // their first `pauseAt` body bytes were handed to the socket and the rest is held back; false
  // on timeout.
  bool waitForPauses(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // TCP connections accepted so far.
  size_t connections() const { return connections_->load(); }

  // The CA file that trusts this gateway's certificate (https only, else empty).
  const std::string& caFile() const { return caFile_; }
  // The transport override that reaches this gateway: the CA file for https, none for http.
  std::optional<gateway::Transport> transport() const;

  // Writes <dir>/<name> (mode 0600) naming this gateway and `key`; returns its path.
  std::string writeConfig(const std::string& dir, std::string_view key = kKey,
                          const std::string& name = "client.json") const;

 private:
  struct Route {
    std::string method;
    std::string path;
    ReplyHandler handler;
  };

  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);
  ReplyHandler findRoute(const std::string& method, const std::string& path) const;
  void respond(const Reply& reply, httplib::Response& res);
  void serve();
  // Sleeps for d unless the gateway stops first; false when it stopped.
  bool sleepFor(std::chrono::milliseconds d);

  TempDir dir_;
  std::string caFile_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  bool tls_ = false;
  std::thread thread_;
  std::shared_ptr<std::atomic<size_t>> connections_ = std::make_shared<std::atomic<size_t>>(0);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> requests_;
  size_t pauses_ = 0;
};

}  // namespace lvg::testing
