// The demo gateway as an HTTP server, tried over raw sockets the way a careless or hostile local
// client would: oversized and endless requests, slow and silent connections, a second instance
// on the same port, percent signs in header values, pipelining, stopping, and memory over a
// long run. Every test starts its own gateway as a child process under a time limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "util/sha256.h"

extern char** environ;

#if defined(__SANITIZE_ADDRESS__)
#define LVG_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LVG_TEST_ASAN 1
#endif
#endif

namespace lvg::testing {
namespace {

#ifdef LVG_DEMO_GATEWAY_BINARY

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kKey = "server-test-key-" + std::string(48, 'q');

// The demo gateway as a child process: killed when the object goes, or after a time limit.
class Server {
 public:
  Server(const std::vector<std::string>& extra, const std::string& logFile,
         std::chrono::seconds limit = 60s) {
    std::vector<std::string> args = {LVG_DEMO_GATEWAY_BINARY};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("ASAN_OPTIONS=", 0) != 0) {
        env.emplace_back(*e);
      }
    }
#ifdef LVG_TEST_ASAN
    // Freed memory stays in the sanitizer's quarantine; without it the gateway's resident set
    // shows what the gateway keeps.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                  ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
#else
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
      env.push_back(std::string("ASAN_OPTIONS=") + asan);
    }
#endif
    pid_ = spawnLogged(std::move(args), logFile, &env, out_);
    if (pid_ <= 0) {
      return;
    }
    const pid_t pid = pid_;
    killer_ = std::thread([this, pid, limit] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        ::kill(pid, SIGKILL);
      }
    });
    readAddress();
  }

  ~Server() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      wait(10s);
    }
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (killer_.joinable()) {
      killer_.join();
    }
    if (out_ >= 0) {
      ::close(out_);
    }
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }

  // The exit status once the gateway has ended within `limit`; nullopt if it has not (or was
  // ended by a signal).
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!exited_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
        break;
      }
      if (Clock::now() >= end) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(5ms);
    }
    return status_;
  }

 private:
  void readAddress() {
    std::string line;
    const auto limit = Clock::now() + 10s;
    while (line.find('\n') == std::string::npos && Clock::now() < limit) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        continue;
      }
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      line.append(buf, static_cast<size_t>(n));
    }
    std::smatch m;
    static const std::regex kListening(R"(^listening on http://127\.0\.0\.1:(\d+)\n)");
    if (std::regex_search(line, m, kListening)) {
      port_ = std::stoi(m[1]);
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  bool exited_ = false;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread killer_;
};

// A kilobyte figure from /proc/PID/status ("VmRSS", "VmHWM").
long memoryKb(pid_t pid, const std::string& field) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  if (std::regex_search(status, m, std::regex(field + R"(:\s+(\d+) kB)"))) {
    return std::stol(m[1]);
  }
  return -1;
}

// A client connection with a receive and send time limit, so that no test can hang on it.
class Client {
 public:
  // from: the loopback address to connect from (127.0.0.1 by default); receiveBuffer: a small
  // receive buffer makes a slow reader whose unread answer soon fills the server's socket.
  explicit Client(int port, uint32_t from = INADDR_LOOPBACK, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (from != INADDR_LOOPBACK) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(from);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Whether any byte of an answer is waiting (without reading it).
  bool hasData() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sends `total` bytes of `fill` in pieces; returns how many went out before the server
  // closed the connection.
  size_t flood(size_t total, char fill) {
    const std::string piece(64 * 1024, fill);
    size_t sent = 0;
    while (sent < total && send(piece)) {
      sent += piece.size();
    }
    return sent;
  }

  // True once the server has closed the connection (within `limit`).
  bool closedWithin(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 50};
      if (::poll(&p, 1, 50) > 0) {
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
          return true;
        }
      }
    }
    return false;
  }

  // Everything the server sends until it closes the connection (at most `limit`).
  std::string readToEnd(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && !fill()) {
        break;
      }
    }
    return std::exchange(buffer_, std::string());
  }

  struct Response {
    int status = 0;
    std::string head;
    std::string body;
  };

  // Reads one response (status line, headers, Content-Length body); status 0 when none came.
  Response read() {
    Response r;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        return r;
      }
    }
    r.head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    std::smatch m;
    if (std::regex_search(r.head, m, std::regex(R"(^HTTP/1\.1 (\d{3}) )"))) {
      r.status = std::stoi(m[1]);
    }
    size_t length = 0;
    if (std::regex_search(r.head, m,
                          std::regex(R"(\r\nContent-Length: (\d+)\r\n)", std::regex::icase))) {
      length = std::stoul(m[1]);
    }
    while (buffer_.size() < length) {
      if (!fill()) {
        r.status = 0;
        return r;
      }
    }
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return r;
  }

 private:
  bool fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

std::string requestText(const std::string& method, const std::string& target,
                        const std::string& key, const std::string& body = "",
                        const std::string& extra = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!key.empty()) {
    r += "Authorization: Bearer " + key + "\r\n";
  }
  r += extra;
  if (!body.empty() || method == "POST") {
    if (extra.find("Content-Type:") == std::string::npos) {
      r += "Content-Type: application/json\r\n";
    }
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

// The first string member `name` of a compact JSON document.
std::string field(const std::string& doc, const std::string& name) {
  std::smatch m;
  if (std::regex_search(doc, m, std::regex("\"" + name + "\":\"([^\"]*)\""))) {
    return m[1];
  }
  return "";
}

// Every string member `name`, in document order.
std::vector<std::string> fields(const std::string& doc, const std::string& name) {
  std::vector<std::string> out;
  const std::regex re("\"" + name + "\":\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

class DemoGatewayServerTest : public ::testing::Test {
 public:
  void start(std::vector<std::string> extra = {}, const std::string& key = kKey) {
    key_ = key;
    keyFile_ = dir_.write("key", key + "\n", 0600);
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--key-file", keyFile_};
    args.insert(args.end(), extra.begin(), extra.end());
    server_.emplace(args, dir_.file("gateway.log"));
    ASSERT_GT(server_->port(), 0) << readFile(dir_.file("gateway.log"));
  }

  int port() const { return server_->port(); }

  Client::Response call(const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& extra = "",
                        const std::optional<std::string>& key = std::nullopt) {
    Client c(port());
    c.send(requestText(method, target, key.value_or(key_), body, extra + "Connection: close\r\n"));
    return c.read();
  }

  // Quotes a demo image with `prompt`; returns the quote ID.
  std::string quote(const std::string& prompt, const std::string& model = "demo-image") {
    const std::string body =
        model == "demo-video"
            ? R"({"model":"demo-video","duration":5,"prompt":")" + prompt + "\"}"
            : R"({"model":")" + model + R"(","resolution":"1k","prompt":")" + prompt + "\"}";
    auto r = call("POST", "/v1/quotes", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return field(r.body, "id");
  }

  Client::Response submit(const std::string& quoteId, const std::string& idempotencyKey) {
    return call("POST", "/v1/tasks", R"({"quote_id":")" + quoteId + "\"}",
                "Idempotency-Key: " + idempotencyKey + "\r\n");
  }

  // Polls a task until it has left the running states (at most 20 s).
  std::string awaitTask(const std::string& id) {
    const auto end = Clock::now() + 20s;
    for (;;) {
      auto r = call("GET", "/v1/tasks/" + id);
      const std::string state = field(r.body, "state");
      if (r.status != 200 || state == "succeeded" || state == "failed" || state == "needs_review" ||
          state == "cancelled" || Clock::now() > end) {
        return r.body;
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  TempDir dir_;
  std::string key_;
  std::string keyFile_;
  std::optional<Server> server_;
};

// A request head that never ends is answered 414/431 and cut off at the bound, with the
// server's memory barely moving.
TEST_F(DemoGatewayServerTest, EndlessRequestHeadIsCutOffAtTheBound) {
  start();
  struct Case {
    const char* name;
    std::string head;
    char fill;
    int status;
  };
  const std::vector<Case> cases = {
      {"endless request line", "GET /", 'a', 414},
      {"endless header line", "GET /v1/me HTTP/1.1\r\nX-Long: ", 'a', 431},
      {"endless headers", "GET /v1/me HTTP/1.1\r\n", '\n', 431},
  };
  constexpr size_t kFlood = 256 * 1024 * 1024;
  const long before = memoryKb(server_->pid(), "VmHWM");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    ASSERT_TRUE(client.send(c.head));
    // "X: y\n" lines make many headers; a line feed alone would end the head.
    const size_t sent = c.fill == '\n' ? [&] {
      const std::string lines = [] {
        std::string s;
        for (int i = 0; i < 4096; ++i) {
          s += "X-" + std::to_string(i) + ": y\r\n";
        }
        return s;
      }();
      size_t n = 0;
      while (n < kFlood && client.send(lines)) {
        n += lines.size();
      }
      return n;
    }()
                                       : client.flood(kFlood, c.fill);
    EXPECT_LT(sent, kFlood / 8) << "the server kept reading";
    auto r = client.read();
    if (r.status != 0) {  // the answer may be lost to the reset of the unread rest
      EXPECT_EQ(r.status, c.status);
    }
  }
  const long after = memoryKb(server_->pid(), "VmHWM");
  EXPECT_LT(after - before, 32 * 1024)
      << "peak RSS grew from " << before << " to " << after << " kB";
  EXPECT_EQ(call("GET", "/v1/me").status, 200);
}

// JSON bodies are small, plain and of declared length; oversized uploads are refused as soon
// as their declared length shows it, without waiting for the body.
TEST_F(DemoGatewayServerTest, OversizedOrEncodedBodiesAreRefusedBeforeTheyArrive) {
  start();
  struct Case {
    const char* name;
    std::string head;
    int status;
    const char* code;
  };
  const std::string auth = "Authorization: Bearer " + kKey + "\r\n";
  const std::vector<Case> cases = {
      {"chunked JSON",
       "POST /v1/quotes HTTP/1.1\r\nHost: x\r\n" + auth +
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
       411, "length_required"},
      {"gzip JSON",
       "POST /v1/quotes HTTP/1.1\r\nHost: x\r\n" + auth +
           "Content-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: "
           "2000000\r\n\r\n",
       415, "unsupported_media_type"},
      {"1 GiB of JSON",
       "POST /v1/tasks HTTP/1.1\r\nHost: x\r\n" + auth +
           "Content-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n",
       413, "payload_too_large"},
      {"a 300 KiB JSON body",
       "POST /v1/quotes HTTP/1.1\r\nHost: x\r\n" + auth +
           "Content-Type: application/json\r\nContent-Length: 307200\r\n\r\n",
       413, "payload_too_large"},
      {"a 20 MiB upload",
       "POST /v1/uploads HTTP/1.1\r\nHost: x\r\n" + auth +
           "Content-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: "
           "20971520\r\n\r\n",
       413, "payload_too_large"},
  };
  const long before = memoryKb(server_->pid(), "VmHWM");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    ASSERT_TRUE(client.send(c.head));
    auto r = client.read();  // before a byte of the body
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(field(r.body, "code"), c.code);
    EXPECT_LT(client.flood(256 * 1024 * 1024, '['), 32u * 1024 * 1024);
  }
  // A chunked upload has no declared length: a little over the limit it is read to its end
  // and refused, far over it is cut off.
  for (size_t total : {size_t{12} << 20, size_t{256} << 20}) {
    SCOPED_TRACE(total);
    Client client(port());
    ASSERT_TRUE(client.send("POST /v1/uploads HTTP/1.1\r\nHost: x\r\n" + auth +
                            "Content-Type: multipart/form-data; boundary=b0undary\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string part =
        "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    ASSERT_TRUE(client.send(size + part + "\r\n"));
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    size_t sent = 0;
    while (sent < total && client.send(chunk)) {
      sent += 0x10000;
    }
    if (sent == total) {
      const std::string end = "\r\n--b0undary--\r\n";
      std::snprintf(size, sizeof size, "%zx\r\n", end.size());
      client.send(size + end + "\r\n0\r\n\r\n");
    }
    EXPECT_LT(sent, 64u << 20);
    auto r = client.read();
    if (total < (64u << 20)) {
      EXPECT_EQ(r.status, 413);
    }
  }
  const long after = memoryKb(server_->pid(), "VmHWM");
  EXPECT_LT(after - before, 48 * 1024)
      << "peak RSS grew from " << before << " to " << after << " kB";
}

// Slow and silent connections hold no worker: a request is answered while they wait.
TEST_F(DemoGatewayServerTest, RequestIsServedWhileSlowAndSilentClientsAreConnected) {
  start();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 16; ++i) {
    auto c = std::make_unique<Client>(port());
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->send("GET /v1/me HTTP/1.1\r\nHost: x\r\nX-Slow: "));  // and then nothing
    idle.push_back(std::move(c));
  }
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<Client>(port()));  // silent
  }
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 16; ++i) {
      ASSERT_TRUE(idle[static_cast<size_t>(i)]->send("a"));  // trickling
    }
    auto r = call("GET", "/v1/me");
    EXPECT_EQ(r.status, 200) << "round " << round;
  }
}

// The headers of a request must arrive within a total deadline, however slowly they trickle;
// an idle kept-alive connection is closed by the same deadline.
TEST_F(DemoGatewayServerTest, HeadersMustArriveWithinTheDeadline) {
  start({"--header-timeout-ms", "300"});
  Client slow(port());
  ASSERT_TRUE(slow.send("GET /v1/me HTTP/1.1\r\n"));
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    slow.send("X");  // a byte every 50 ms keeps any inactivity timer from firing
    closed = slow.closedWithin(50ms);
  }
  EXPECT_TRUE(closed) << "a trickling head was not cut off";

  Client kept(port());
  ASSERT_TRUE(kept.send(requestText("GET", "/v1/me", kKey)));
  EXPECT_EQ(kept.read().status, 200);
  EXPECT_TRUE(kept.closedWithin(10s));
}

TEST_F(DemoGatewayServerTest, SecondInstanceOnTheSamePortIsRefused) {
  start();
  // The second one would make its own key file: it must leave none behind.
  TempDir tmp;
  const char* oldTmp = std::getenv("TMPDIR");
  const std::string saved = oldTmp ? oldTmp : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  Server second({"--listen", "127.0.0.1:" + std::to_string(port())}, dir_.file("second.log"), 20s);
  oldTmp ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
  EXPECT_EQ(second.port(), 0) << "the second instance claims to listen";
  EXPECT_EQ(second.wait(10s), std::optional<int>(1));
  EXPECT_NE(readFile(dir_.file("second.log")).find("address in use"), std::string::npos)
      << readFile(dir_.file("second.log"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  // The first one still has every connection.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(call("GET", "/v1/me").status, 200);
  }
}

// Header values are compared as the bytes received: no percent-decoding, in the key or in an
// idempotency key.
TEST_F(DemoGatewayServerTest, PercentSignsInHeaderValuesAreKeptAsSent) {
  const std::string key = "percent-%41-key-" + std::string(32, 'p');
  start({"--step-ms", "5"}, key);
  EXPECT_EQ(call("GET", "/v1/me", "", "", key).status, 200);
  EXPECT_EQ(call("GET", "/v1/me", "", "", "percent-A-key-" + std::string(32, 'p')).status, 401);

  const std::vector<std::string> keys = {"order%20no-1234", "order-%41-0001", "order-A-0001"};
  std::vector<std::string> tasks;
  for (const auto& k : keys) {
    SCOPED_TRACE(k);
    auto r = submit(quote("percent " + k), k);
    EXPECT_EQ(r.status, 201) << r.body;
    tasks.push_back(field(r.body, "id"));
  }
  EXPECT_NE(tasks[1], tasks[2]);
}

TEST_F(DemoGatewayServerTest, PipelinedRequestsAreAnsweredInOrder) {
  start();
  Client c(port());
  ASSERT_TRUE(c.send(requestText("GET", "/v1/me", kKey) + requestText("GET", "/v1/models", kKey) +
                     requestText("GET", "/v1/nothing", kKey, "", "Connection: close\r\n")));
  auto me = c.read();
  auto models = c.read();
  auto missing = c.read();
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(field(me.body, "user"), "demo-user");
  EXPECT_EQ(models.status, 200);
  EXPECT_NE(models.body.find("\"models\""), std::string::npos);
  EXPECT_EQ(missing.status, 404);
}

TEST_F(DemoGatewayServerTest, KnownPathWithAnotherMethodIsNotAllowed) {
  start();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* allow;
  };
  const Case cases[] = {
      {"DELETE", "/v1/me", 405, "GET"},
      {"GET", "/v1/quotes", 405, "POST"},
      {"POST", "/v1/ledger", 405, "GET"},
      {"PUT", "/v1/tasks/tk_1", 405, "GET"},
      {"GET", "/v1/files/af_1/download-link", 405, "POST"},
      {"GET", "/v1/unknown", 404, nullptr},
      {"POST", "/v1/tasks/tk_1/cancel/more", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = call(c.method, c.path, std::string(c.method) == "GET" ? "" : "{}");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.allow) {
      EXPECT_EQ(field(r.body, "code"), "method_not_allowed");
      EXPECT_NE(r.head.find(std::string("\r\nAllow: ") + c.allow + "\r\n"), std::string::npos)
          << r.head;
    } else {
      EXPECT_EQ(field(r.body, "code"), "not_found");
    }
  }
  // Control characters in a path never reach the log as such.
  EXPECT_EQ(call("GET", "/v1/%0Aforged%0D").status, 404);
  // The server logs a request after answering it: wait for the line rather than race it.
  std::string log;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    log = readFile(dir_.file("gateway.log"));
    if (log.find("forged? 404") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(log.find("\nforged"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /v1/?forged? 404"), std::string::npos) << log;
}

// Tasks that finish between two requests are settled in the order they finished.
TEST_F(DemoGatewayServerTest, LedgerAndNotificationsFollowTheOrderOfTime) {
  start({"--step-ms", "150", "--credits", "100000"});
  std::vector<std::string> quotes;
  for (int i = 0; i < 8; ++i) {
    // A failing task finishes a step earlier than a succeeding one submitted just before it.
    quotes.push_back(
        quote(i % 2 ? "[fail] order " + std::to_string(i) : "order " + std::to_string(i)));
  }
  std::vector<std::string> tasks;
  for (size_t i = 0; i < quotes.size(); ++i) {
    auto r = submit(quotes[i], "order-key-" + std::to_string(i));
    ASSERT_EQ(r.status, 201) << r.body;
    tasks.push_back(field(r.body, "id"));
  }
  // Nothing asks the gateway anything until every task has finished.
  std::this_thread::sleep_for(800ms);
  for (const auto& t : tasks) {
    awaitTask(t);
  }
  for (const char* list : {"/v1/ledger?limit=100", "/v1/notifications?limit=100"}) {
    SCOPED_TRACE(list);
    auto r = call("GET", list);
    ASSERT_EQ(r.status, 200);
    auto times = fields(r.body, list[4] == 'l' ? "at" : "created_at");
    ASSERT_GE(times.size(), 8u);
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_GE(times[i - 1], times[i]) << "newest first, entry " << i;  // ISO 8601, UTC
    }
  }
}

// The key file is held to the client's key rules; a FIFO is refused, not waited on.
TEST_F(DemoGatewayServerTest, KeyFileFollowsTheClientsRules) {
  struct Case {
    const char* name;
    std::string key;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"32 ASCII characters", std::string(32, 'k'), true},
      {"32 CJK characters",
       [] {
         std::string s;
         for (int i = 0; i < 32; ++i) {
           s += "密";
         }
         return s;
       }(),
       true},
      {"11 CJK characters (33 bytes)",
       [] {
         std::string s;
         for (int i = 0; i < 11; ++i) {
           s += "密";
         }
         return s;
       }(),
       false},
      {"31 ASCII characters", std::string(31, 'k'), false},
      {"a no-break space inside", std::string(20, 'k') + "\xC2\xA0" + std::string(20, 'k'), false},
      {"a zero-width space inside", std::string(20, 'k') + "\xE2\x80\x8B" + std::string(20, 'k'),
       false},
      {"invalid UTF-8", std::string(20, 'k') + "\xFF" + std::string(20, 'k'), false},
      {"a plain space inside", std::string(20, 'k') + " " + std::string(20, 'k'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.write("rule-key", c.key + "\n", 0600);
    Server s({"--listen", "127.0.0.1:0", "--key-file", file}, dir_.file("rule.log"), 20s);
    EXPECT_EQ(s.port() > 0, c.accepted) << readFile(dir_.file("rule.log"));
    if (!c.accepted) {
      EXPECT_EQ(s.wait(10s), std::optional<int>(1));
    }
  }
  const std::string fifo = dir_.file("fifo-key");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Server s({"--listen", "127.0.0.1:0", "--key-file", fifo}, dir_.file("fifo.log"), 20s);
  EXPECT_EQ(s.wait(10s), std::optional<int>(1));
  EXPECT_NE(readFile(dir_.file("fifo.log")).find("not a regular file"), std::string::npos);
}

// The first signal drains for a bounded time, a second ends the gateway at once; the key file
// it made goes either way.
TEST_F(DemoGatewayServerTest, StopsPromptlyAndRemovesItsKeyFile) {
  struct Case {
    const char* name;
    bool midBody;  // a client stops halfway through its body: the drain waits for it
    std::vector<int> signals;
    int status;
  };
  const std::vector<Case> cases = {
      {"trickling client, one signal", false, {SIGTERM}, 0},
      {"half-sent body, one signal", true, {SIGTERM}, 0},
      {"half-sent body, two signals", true, {SIGTERM, SIGINT}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    Server s({"--listen", "127.0.0.1:0", "--drain-ms", "1000"}, dir_.file("stop.log"), 30s);
    ::unsetenv("TMPDIR");
    ASSERT_GT(s.port(), 0) << readFile(dir_.file("stop.log"));
    EXPECT_FALSE(std::filesystem::is_empty(tmp.path()));
    Client client(s.port());
    if (c.midBody) {
      std::string key;
      for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
        if (e.is_regular_file()) {
          key = readFile(e.path().string());
        }
      }
      ASSERT_FALSE(key.empty());
      key.pop_back();  // the line feed
      // "100 Continue" says the gateway has the headers and waits for the body.
      ASSERT_TRUE(client.send("POST /v1/quotes HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                              key + "\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n"));
      EXPECT_EQ(client.read().status, 100);
      ASSERT_TRUE(client.send("{"));
    } else {
      ASSERT_TRUE(client.send("GET /v1/me HTTP/1.1\r\nX-Slow: a"));
    }
    // Another connection is answered meanwhile.
    Client probe(s.port());
    ASSERT_TRUE(probe.send(requestText("GET", "/v1/models", "", "", "Connection: close\r\n")));
    EXPECT_EQ(probe.read().status, 401);
    for (int sig : c.signals) {
      ::kill(s.pid(), sig);
    }
    EXPECT_EQ(s.wait(10s), std::optional<int>(c.status));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the generated key file is left";
  }
}

// Artifacts' bytes, quotes' prompts and uploads do not pile up: memory stays flat over a run
// of whole workflows (quote, submit, wait, link, download) and a flood of long quotes.
TEST_F(DemoGatewayServerTest, MemoryStaysFlatOverManyWorkflows) {
#ifdef LVG_TEST_ASAN
  GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks of each size for reuse";
#endif
  start({"--step-ms", "0", "--credits", "30000000"});
  auto workflows = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string n = std::to_string(i);
      auto r = submit(quote("flat run " + n, "demo-video"), "flat-run-" + n);
      ASSERT_EQ(r.status, 201) << r.body;
      const std::string task = awaitTask(field(r.body, "id"));
      ASSERT_EQ(field(task, "state"), "succeeded") << task;
      auto link = call("POST", "/v1/files/" + fields(task, "id").back() + "/download-link");
      ASSERT_EQ(link.status, 200) << link.body;
      auto content = call("GET", field(link.body, "url"), "", "", std::string());
      ASSERT_EQ(content.status, 200);
      ASSERT_GT(content.body.size(), 100000u);
    }
  };
  const std::string upload =
      "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"a.png\"\r\n\r\n\x89PNG\r\n\x1a\n" +
      std::string(200000, 'u') + "\r\n--b0undary--\r\n";
  auto quotesAndUploads = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      auto r = call("POST", "/v1/quotes",
                    R"({"model":"demo-image","resolution":"2k","prompt":")" +
                        std::string(3000, 'q') + std::to_string(i) + "\"}");
      ASSERT_EQ(r.status, 201);
      if (i % 20 == 0) {
        auto u = call("POST", "/v1/uploads", upload,
                      "Content-Type: multipart/form-data; boundary=b0undary\r\n");
        ASSERT_EQ(u.status, 201) << u.body;
      }
    }
  };
  // A five-second video is 620 KB: 12 kept would add 7 MB.
  workflows(0, 3);
  quotesAndUploads(0, 100);
  long before = memoryKb(server_->pid(), "VmRSS");
  workflows(3, 15);
  long after = memoryKb(server_->pid(), "VmRSS");
  EXPECT_LT(after - before, 3 * 1024)
      << "workflows: RSS grew from " << before << " to " << after << " kB";
  // A quote that kept its 3000-character prompt would add 3 MB over these.
  before = after;
  quotesAndUploads(100, 1100);
  after = memoryKb(server_->pid(), "VmRSS");
  EXPECT_LT(after - before, 1536) << "quotes: RSS grew from " << before << " to " << after << " kB";
}

// A download link of a freshly made video (the fixture's gateway runs with --step-ms 0).
std::string videoLink(DemoGatewayServerTest& t, const std::string& prompt) {
  auto r = t.submit(t.quote(prompt, "demo-video"),
                    "video-" + std::to_string(prompt.size()) + "-" + std::to_string(prompt[0]));
  EXPECT_EQ(r.status, 201) << r.body;
  const std::string task = t.awaitTask(field(r.body, "id"));
  EXPECT_EQ(field(task, "state"), "succeeded") << task;
  auto link = t.call("POST", "/v1/files/" + fields(task, "id").back() + "/download-link");
  EXPECT_EQ(link.status, 200) << link.body;
  return field(link.body, "url");
}

// True once `c` has something to read (within `limit`).
bool dataWithin(Client& c, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!c.hasData()) {
    if (Clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A download link needs no key: its slow readers take at most the capped number of download
// slots (further downloads are refused with the envelope), and an answer is cut off at its
// deadline. Each slow reader asks for the video 16 times on its connection, more than the
// system's socket buffers hold (4 MiB at most), so that an answer is stuck with it.
TEST_F(DemoGatewayServerTest, SlowReadersOfADownloadLinkAreCappedAndCutOff) {
  start({"--step-ms", "0", "--max-downloads", "2", "--send-timeout-ms", "1000"});
  const std::string url = videoLink(*this, "slow readers");
  ASSERT_FALSE(url.empty());
  constexpr int kAsks = 16;
  std::string asks;
  for (int i = 0; i < kAsks; ++i) {
    asks += requestText("GET", url, "");
  }
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<Client>(port(), INADDR_LOOPBACK, 4096));
    ASSERT_TRUE(slow.back()->send(asks));
    ASSERT_TRUE(dataWithin(*slow.back(), 10s));
  }
  std::this_thread::sleep_for(300ms);  // the buffers fill up; each reader holds a slot
  auto busy = call("GET", url, "", "", std::string());
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(field(busy.body, "code"), "service_busy");
  EXPECT_NE(busy.head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << busy.head;
  // Past the deadline each slow reader finds its connection cut in the middle of an answer.
  std::this_thread::sleep_for(1500ms);
  for (auto& c : slow) {
    int whole = 0;
    while (whole < kAsks && c->read().status == 200) {
      ++whole;
    }
    EXPECT_LT(whole, kAsks) << "a slow reader got every answer";
  }
  auto full = call("GET", url, "", "", std::string());
  EXPECT_EQ(full.status, 200);
  EXPECT_GT(full.body.size(), 100000u);
}

// Drawing an artifact, for its digest when its task ends or for a download, happens on a
// thread of its own and without the state lock: with every drawing made slow, other requests
// are answered while tasks wait in "transferring" and while downloads wait for their bytes.
TEST_F(DemoGatewayServerTest, ArtifactsAreDrawnOffTheRequestThreadsAndOutsideTheLock) {
  start({"--step-ms", "0", "--draw-delay-ms", "2000"});
  auto submitted = submit(quote("drawn aside", "demo-video"), "drawn-aside-1");
  ASSERT_EQ(submitted.status, 201) << submitted.body;
  const std::string task = field(submitted.body, "id");
  auto during = call("GET", "/v1/tasks/" + task);
  EXPECT_EQ(field(during.body, "state"), "transferring") << during.body;
  EXPECT_EQ(call("GET", "/v1/me").status, 200);
  EXPECT_EQ(field(call("GET", "/v1/tasks/" + task).body, "state"), "transferring");
  const std::string done = awaitTask(task);
  ASSERT_EQ(field(done, "state"), "succeeded") << done;
  auto link = call("POST", "/v1/files/" + fields(done, "id").back() + "/download-link");
  ASSERT_EQ(link.status, 200);
  std::smatch size;
  ASSERT_TRUE(std::regex_search(link.body, size, std::regex(R"("size":(\d+))")));

  // Three downloads of the artifact wait for one drawing; the other routes go on.
  std::vector<std::unique_ptr<Client>> downloads;
  for (int i = 0; i < 3; ++i) {
    downloads.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(downloads.back()->send(requestText("GET", field(link.body, "url"), "")));
  }
  for (const char* route : {"/v1/me", "/v1/models", "/v1/files", "/v1/ledger"}) {
    EXPECT_EQ(call("GET", route).status, 200) << route;
  }
  for (auto& d : downloads) {
    EXPECT_FALSE(d->hasData()) << "a download was answered before the other routes";
  }
  for (auto& d : downloads) {
    auto r = d->read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), std::stoul(size[1]));
  }
}

// Without a key: a GET that declares a body is refused before the body; a body that trickles
// is cut off at its deadline; one client address cannot take every connection.
TEST_F(DemoGatewayServerTest, ConnectionsWithoutAKeyAreBounded) {
  start({"--per-client-connections", "3", "--body-timeout-ms", "300"});
  {
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 3; ++i) {
      silent.push_back(std::make_unique<Client>(port()));
      ASSERT_TRUE(silent.back()->connected());
    }
    Client fourth(port());
    EXPECT_TRUE(fourth.closedWithin(2s)) << "a fourth connection from one address was kept";
    Client other(port(), INADDR_LOOPBACK + 1);
    ASSERT_TRUE(other.send(requestText("GET", "/v1/me", kKey, "", "Connection: close\r\n")));
    EXPECT_EQ(other.read().status, 200);
  }
  std::this_thread::sleep_for(200ms);  // the server sees those connections close

  for (const char* target : {"/v1/files/af_1/content?exp=1&sig=00", "/v1/me"}) {
    SCOPED_TRACE(target);
    Client c(port());
    ASSERT_TRUE(c.send(std::string("GET ") + target +
                       " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));
    auto r = c.read();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(field(r.body, "code"), "invalid_request");
    EXPECT_TRUE(c.closedWithin(2s));
  }

  Client trickle(port());
  ASSERT_TRUE(trickle.send("POST /v1/quotes HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kKey +
                           "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"));
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    trickle.send(" ");  // a byte every 50 ms keeps any inactivity timer from firing
    closed = trickle.closedWithin(50ms);
  }
  EXPECT_TRUE(closed) << "a trickling body was not cut off";
}

// A request whose length is ambiguous or unsupported is refused at once and its connection
// closed, so that a request hidden in its body is never served; a length too large to parse
// is too large.
TEST_F(DemoGatewayServerTest, AmbiguousOrUnsupportedFramingIsRefusedAndTheConnectionClosed) {
  start();
  const std::string head = "POST /v1/quotes HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kKey +
                           "\r\nContent-Type: application/json\r\n";
  const std::string hidden = requestText("GET", "/v1/ledger", kKey);
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"chunked and a length",
       head + "Transfer-Encoding: chunked\r\nContent-Length: " + std::to_string(5 + hidden.size()) +
           "\r\n\r\n0\r\n\r\n" + hidden,
       400, "invalid_request"},
      {"two lengths",
       head + "Content-Length: 2\r\nContent-Length: " + std::to_string(2 + hidden.size()) +
           "\r\n\r\n{}" + hidden,
       400, "invalid_request"},
      {"identity", head + "Transfer-Encoding: identity\r\n\r\n{}", 501, "not_implemented"},
      {"chunked, identity", head + "Transfer-Encoding: chunked, identity\r\n\r\n", 501,
       "not_implemented"},
      {"gzip", head + "Transfer-Encoding: gzip\r\n\r\n", 501, "not_implemented"},
      {"2^63", head + "Content-Length: 9223372036854775808\r\n\r\n", 413, "payload_too_large"},
      {"2^64 - 1", head + "Content-Length: 18446744073709551615\r\n\r\n", 413, "payload_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    ASSERT_TRUE(client.send(c.request));
    auto r = client.read();
    EXPECT_EQ(r.status, c.status) << r.head;
    EXPECT_EQ(field(r.body, "code"), c.code);
    EXPECT_TRUE(client.closedWithin(2s));
  }
  EXPECT_EQ(call("GET", "/v1/me").status, 200);  // logged after the cases' answers
  std::string log;
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until && log.find("GET /v1/me 200") == std::string::npos) {
    log = readFile(dir_.file("gateway.log"));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(log.find("/v1/ledger"), std::string::npos) << log;
}

// A head whose framing cannot be trusted (a Content-Length that is not a number, white space
// before a colon, a line without one, a folded line, two codings) or whose request line is not
// method SP target SP HTTP/1.x gets one answer with the envelope, is logged with its method and
// path as far as they could be read, and ends its connection; a valid length in an unusual form
// (blanks after it, leading zeros, more than 64 bits) is read as the number it is.
TEST_F(DemoGatewayServerTest, UntrustworthyHeadsGetOneAnswerWithTheEnvelope) {
  start();
  const std::string body = R"({"model":"demo-image","resolution":"1k","prompt":"framing"})";
  const std::string head = "POST /v1/quotes HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kKey +
                           "\r\nContent-Type: application/json\r\n";
  const std::string hidden = requestText("GET", "/v1/ledger", kKey);
  const std::string size = std::to_string(body.size());
  struct Case {
    std::string name;
    std::string request;
    int status;
    const char* code;
  };
  std::vector<Case> cases;
  for (const std::string length : {"-1", "+5", "1e3", "5,5", "", "0x10", "5 5", "5\r5"}) {
    cases.push_back({"Content-Length: " + length,
                     head + "Content-Length: " + length + "\r\n\r\n" + body + hidden, 400,
                     "invalid_request"});
  }
  const std::vector<Case> more = {
      {"20 digits", head + "Content-Length: " + std::string(20, '9') + "\r\n\r\n" + body, 413,
       "payload_too_large"},
      {"blank before the colon", head + "Content-Length : " + size + "\r\n\r\n" + body + hidden,
       400, "invalid_request"},
      {"a line without a colon", head + "Content-Length\r\n\r\n" + body + hidden, 400,
       "invalid_request"},
      {"a folded length",
       head + "Content-Length: " + size + "\r\n " + size + "\r\n\r\n" + body + hidden, 400,
       "invalid_request"},
      {"a bare CR in a field",
       head + "X-A: b\rc\r\nContent-Length: " + size + "\r\n\r\n" + body + hidden, 400,
       "invalid_request"},
      {"a NUL in a field",
       head + "X-A: b" + std::string(1, '\0') + "c\r\nContent-Length: " + size + "\r\n\r\n" + body +
           hidden,
       400, "invalid_request"},
      {"two codings",
       head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n" + hidden,
       400, "invalid_request"},
      {"blanks after the length", head + "Content-Length: " + size + " \t \r\n\r\n" + body, 201,
       ""},
      {"leading zeros", head + "Content-Length: " + std::string(30, '0') + size + "\r\n\r\n" + body,
       201, ""},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  // Request lines the library must not get, and how each is logged: as far as it could be read,
  // a control byte as ?, without the query.
  const std::string nul(1, '\0');
  const std::string fields =
      head.substr(head.find("\r\n")) + "Content-Length: " + size + "\r\n\r\n" + body + hidden;
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"POST /v1/quotes" + nul + "junk HTTP/1.1", "POST /v1/quotes?junk 400 "},
      {"POST /v1/quotes HTTP/7.3", "POST /v1/quotes 505 "},
      {"POST /v1/me HTTP/1.2", "POST /v1/me 505 "},
      {"POST /v1/tasks http/1.1", "POST /v1/tasks 400 "},
      {"POST /v1/uploads", "POST /v1/uploads 400 "},
      {"POST /v1/models HTTP/1.10", "POST /v1/models 400 "},
      {"POST /v1/quo\rtes HTTP/1.1", "POST /v1/quo?tes 400 "},
      {"POST /v1/ quotes HTTP/1.1", "POST /v1/ quotes 400 "},
      {"POST  /v1/quotes HTTP/1.1", "POST  /v1/quotes 400 "},
      {"PO(ST /v1/quotes HTTP/1.1", "PO(ST /v1/quotes 400 "},
      {"POST\t/v1/quotes HTTP/1.1", "POST?/v1/quotes HTTP/1.1 400 "},
      {"POST /v1/%41%00\x01 HTTP/1.1", "POST /v1/%41%00? 400 "},
      {"POST /v1/files/f/content?sig=secret\x7f HTTP/1.1", "POST /v1/files/f/content 400 "},
  };
  for (const auto& [line, logged] : lines) {
    const bool version = logged.find(" 505 ") != std::string::npos;
    cases.push_back({"request line " + logged, line + fields, version ? 505 : 400,
                     version ? "http_version_not_supported" : "invalid_request"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    ASSERT_TRUE(client.send(c.request + (c.status == 201 ? "" : hidden)));
    const std::string all = client.readToEnd(c.status == 201 ? 500ms : 5s);
    size_t heads = 0;
    for (size_t at = all.find("HTTP/1.1 "); at != std::string::npos;
         at = all.find("HTTP/1.1 ", at + 1)) {
      ++heads;
    }
    EXPECT_EQ(heads, 1u) << all;
    EXPECT_EQ(all.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << all;
    if (c.status != 201) {
      EXPECT_NE(all.find(R"({"error":{"code":")" + std::string(c.code) + "\""), std::string::npos)
          << all;
      EXPECT_NE(all.find("Connection: close"), std::string::npos) << all;
    }
  }
  EXPECT_EQ(call("GET", "/v1/me").status, 200);  // logged after the cases' answers
  std::string log;
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until && log.find("GET /v1/me 200") == std::string::npos) {
    log = readFile(dir_.file("gateway.log"));
    std::this_thread::sleep_for(1ms);
  }
  auto count = [&](const std::string& line) {
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("POST /v1/quotes 400 "), 14u) << log;
  EXPECT_EQ(count("POST /v1/quotes 413 "), 1u) << log;
  EXPECT_EQ(count("POST /v1/quotes 201 "), 2u) << log;
  EXPECT_EQ(log.find("/v1/ledger"), std::string::npos) << log;
  EXPECT_EQ(log.find("- /"), std::string::npos) << log;
  for (const auto& [line, logged] : lines) {
    EXPECT_EQ(count("\n" + logged), 1u) << logged << "\n" << log;
  }
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

// Bodies pass the head check untouched: an upload whose bytes look like request heads with
// lengths the check would rewrite arrives byte for byte, with a length and in chunks, and the
// request pipelined behind it is served.
TEST_F(DemoGatewayServerTest, BodiesThatLookLikeHeadsArriveUntouched) {
  start();
  std::string png = "\x89PNG\r\n\x1a\n";
  for (const char* length : {"-1", "00012", " 7 ", "99999999999999999999999"}) {
    png += "\r\n\r\nPOST /v1/quotes HTTP/1.1\r\nContent-Length: " + std::string(length) +
           "\r\nContent-Length : 1\r\n folded\r\n\r\n";
  }
  png += std::string(40000, '\n');
  auto digest = util::Sha256::start();
  ASSERT_TRUE(digest.ok());
  digest.value().update(png.data(), png.size());
  const std::string sha = digest.value().finishHex();
  const std::string part =
      "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n" +
      png + "\r\n--b0undary--\r\n";
  const std::string head = "POST /v1/uploads HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kKey +
                           "\r\nContent-Type: multipart/form-data; boundary=b0undary\r\n";
  std::string chunked;
  for (size_t at = 0; at < part.size(); at += 1000) {
    const std::string piece = part.substr(at, 1000);
    char line[32];
    std::snprintf(line, sizeof line, "%zx;ext=1\r\n", piece.size());
    chunked += line + piece + "\r\n";
  }
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"with a length",
       head + "Content-Length: " + std::to_string(part.size()) + "\r\n\r\n" + part},
      {"in chunks", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\nX-T: 1\r\n\r\n"},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    Client client(port());
    // In small pieces, so that lines and chunk sizes are split across reads.
    const std::string all = request + requestText("GET", "/v1/me", kKey);
    for (size_t at = 0; at < all.size(); at += 777) {
      ASSERT_TRUE(client.send(all.substr(at, 777)));
    }
    auto r = client.read();
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_NE(r.body.find("\"size\":" + std::to_string(png.size())), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(sha), std::string::npos) << r.body;
    EXPECT_EQ(client.read().status, 200);
  }
}

// Request heads the standard rules out are refused with the envelope, coding names compare
// without case, and a refused request without a body keeps its connection for the requests
// pipelined behind it.
TEST_F(DemoGatewayServerTest, RequestHeadsAreHeldToTheStandard) {
  start();
  const std::string auth = "Authorization: Bearer " + kKey + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 without Host", "GET /v1/me HTTP/1.1\r\n" + auth + "Connection: close\r\n\r\n",
       400},
      {"HTTP/1.0 without Host", "GET /v1/me HTTP/1.0\r\n" + auth + "\r\n", 200},
      {"an encoded NUL in the path", requestText("GET", "/v1/me%00.json", kKey), 400},
      {"Identity as the coding",
       requestText("POST", "/v1/quotes", kKey,
                   R"({"model":"demo-image","resolution":"1k","prompt":"case"})",
                   "Content-Encoding: Identity\r\n"),
       201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    ASSERT_TRUE(client.send(c.request));
    auto r = client.read();
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(field(r.body, "code"), "invalid_request");
    }
  }
  Client c(port());
  ASSERT_TRUE(c.send(requestText("GET", "/v1/nothing", kKey) + requestText("GET", "/v1/me", "") +
                     requestText("GET", "/v1/me", kKey, "", "Connection: close\r\n")));
  EXPECT_EQ(c.read().status, 404);
  EXPECT_EQ(c.read().status, 401);
  EXPECT_EQ(c.read().status, 200);
}

// Live quotes are capped: past the cap the oldest is forgotten.
TEST_F(DemoGatewayServerTest, QuotesAreCapped) {
  start({"--max-quotes", "3"});
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(quote("capped " + std::to_string(i)));
  }
  EXPECT_EQ(submit(ids[0], "capped-key-0").status, 404);
  EXPECT_EQ(submit(ids[1], "capped-key-1").status, 201);
  EXPECT_EQ(submit(ids[3], "capped-key-3").status, 201);
}

#else

TEST(DemoGatewayServerTest, NotBuilt) {
  GTEST_SKIP() << "lvg-demo-gateway is not part of this build";
}

#endif

}  // namespace
}  // namespace lvg::testing
