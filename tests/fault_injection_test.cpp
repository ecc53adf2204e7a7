// The real lvg binary against servers that misbehave and against SIGINT, SIGTERM and SIGHUP at each
// phase of the long-running commands. Every case also checks what must hold whatever the
// outcome: the documented exit status and message, no temporary file left behind, no existing
// file touched, the configuration either the old or the new one, and the key in no output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/recording_server.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"

namespace lvg::testing {
namespace {

using namespace std::chrono_literals;

const std::string kKeyText(TestGateway::kKey);
const std::string kCancelled = "请求已取消";
const std::string kWaitAborted =
    "lvg: 等待已中止。请稍后用 lvg status T1 继续查询，保留原任务，不要重新提交。\n";
const std::string kWaitInterrupted =
    "lvg: 等待被中断。请稍后用 lvg status T1 继续查询，不要重新提交。\n";
const std::string kKeyPrompt = "用户 Key（至少 32 个可打印字符，输入不会回显）: ";
const std::string kDemoNote =
    "当前网关为开发演示模式：任务由本机模拟执行器处理，积分与作品仅用于流程验收，"
    "不代表真实绘澄结果。\n";
constexpr uint64_t kUploadLimit = 10 * 1024 * 1024;

// The artifact served by the download cases: large enough to be cut or paused in the middle.
const std::string kArtifact = [] {
  std::string s(256 * 1024, '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  }
  return s;
}();

std::string signalName(int sig) {
  return sig == SIGINT ? "SIGINT" : sig == SIGHUP ? "SIGHUP" : "SIGTERM";
}

// What a directory holds, by name: content, mode and modification time (lstat, no following).
struct FileState {
  std::string content;
  mode_t mode = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileState&) const = default;
};
using Snapshot = std::map<std::string, FileState>;

// The whole content of a file in one read (the 10 MiB upload source is read on every check).
std::string contentOf(const std::string& path, off_t size) {
  std::string data(static_cast<size_t>(size), '\0');
  std::ifstream f(path, std::ios::binary);
  f.read(data.data(), size);
  data.resize(static_cast<size_t>(f.gcount()));
  return data;
}

Snapshot snapshot(const std::string& dir) {
  Snapshot s;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st {};
    std::string path = e.path().string();
    if (::lstat(path.c_str(), &st) != 0) {
      continue;
    }
    s[e.path().filename().string()] =
        FileState{S_ISREG(st.st_mode) ? contentOf(path, st.st_size) : std::string(), st.st_mode,
                  int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  }
  return s;
}

// Names added, removed or changed between two snapshots; empty when they are the same.
std::string difference(const Snapshot& before, const Snapshot& after) {
  std::string out;
  for (const auto& [name, state] : after) {
    auto it = before.find(name);
    if (it == before.end()) {
      out += " added:" + name;
    } else if (!(it->second == state)) {
      out += " changed:" + name;
    }
  }
  for (const auto& [name, state] : before) {
    if (after.count(name) == 0) {
      out += " removed:" + name;
    }
  }
  return out;
}

// A bare loopback listener for the exchanges that the test gateway cannot stage, because it
// reads every request body whole before it answers: an answer while the body is still arriving,
// or a server that stops reading half way. Connections are served one at a time by `script`.
class RawServer {
 public:
  class Connection {
   public:
    Connection(int fd, RawServer& server) : fd_(fd), server_(server) {}

    // Reads up to the end of the request headers; whatever body bytes came with them count.
    bool readHeaders() {
      head_.clear();
      char buf[4096];
      for (;;) {
        ssize_t n = readSome(buf, sizeof buf);
        if (n <= 0) {
          return false;
        }
        head_.append(buf, static_cast<size_t>(n));
        size_t end = head_.find("\r\n\r\n");
        if (end != std::string::npos) {
          server_.bodyBytes_ += head_.size() - end - 4;
          head_.resize(end);
          return true;
        }
      }
    }
    // The request line and headers read last.
    const std::string& head() const { return head_; }
    // Reads and drops body bytes until `total` were seen in all, the peer closes, or the
    // server stops.
    void drainUntil(uint64_t total) {
      char buf[65536];
      while (server_.bodyBytes_ < total) {
        ssize_t n = readSome(buf, sizeof buf);
        if (n <= 0) {
          return;
        }
        server_.bodyBytes_ += static_cast<uint64_t>(n);
      }
    }
    void send(std::string_view data) {
      while (!data.empty()) {
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          return;
        }
        data.remove_prefix(static_cast<size_t>(n));
      }
    }
    // Ends the answer but keeps reading, as servers do that answer early: closing with unread
    // bytes would reset the connection and could destroy the answer in flight.
    void finishAnswer() {
      ::shutdown(fd_, SHUT_WR);
      drainUntil(UINT64_MAX);
    }
    // Neither reads nor writes until the server stops.
    void hold() {
      while (!server_.stop_) {
        std::this_thread::sleep_for(5ms);
      }
    }

   private:
    ssize_t readSome(char* buf, size_t len) {
      while (!server_.stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
          return ::recv(fd_, buf, len, 0);
        }
      }
      return -1;
    }

    int fd_;
    RawServer& server_;
    std::string head_;
  };
  using Script = std::function<void(Connection&)>;

  explicit RawServer(Script script) : script_(std::move(script)) {
    listen_ = listenOnLoopback(port_, "raw server");
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Request body bytes received so far (chunk framing included).
  uint64_t bodyBytes() const { return bodyBytes_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) {
        continue;
      }
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      Connection c(fd, *this);
      script_(c);
      ::close(fd);
    }
  }

  Script script_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bodyBytes_{0};
  std::thread thread_;
};

// The download link of artifact A1, pointing at /v1/files/A1/content.
std::string linkDocument() {
  return R"({"url":"/v1/files/A1/content","artifact":{"id":"A1","sha256":")" +
         sha256Hex(kArtifact) + R"(","size":)" + std::to_string(kArtifact.size()) + "}}";
}
void serveLink(TestGateway& gw, Reply link = Reply::data(linkDocument())) {
  gw.on("POST", "/v1/files/A1/download-link", std::move(link));
}

// One lvg invocation in a scratch directory that holds its configuration, a file that must
// survive untouched, and the upload source; the download target is planned in the same
// directory, so that a left-over temporary name shows up there.
class FaultInjection : public ::testing::Test {
 protected:
  struct Outcome {
    ProcessResult r;
    std::string changes;  // difference of the directory, before and after
  };

  void SetUp() override {
    dir_.write("keep.txt", "an existing file that nothing may touch\n");
    std::string upload(256 * 1024, 'u');
    dir_.write("upload.bin", upload);
  }

  // Runs `lvg --config <config> args...`; `@out` and `@upload` in args stand for the
  // download target and the upload source. The signal goes once `ready` holds.
  Outcome run(const std::string& config, std::vector<std::string> args, int sig,
              std::function<bool()> ready, std::chrono::milliseconds delay = 0ms,
              std::string input = "") {
    for (std::string& a : args) {
      if (a == "@out") {
        a = target();
      } else if (a == "@upload") {
        a = dir_.file("upload.bin");
      }
    }
    args.insert(args.begin(), {"--config", config});
    Snapshot before = snapshot(dir_.path());
    Outcome o;
    auto child = Process::spawn(LVG_BINARY, args, std::move(input));
    if (!child) {
      ADD_FAILURE() << "cannot start " << LVG_BINARY;
      return o;
    }
    child_ = child->pid();
    SignalPlan plan{sig, std::move(ready), delay};
    o.r = child->finish(10s, sig != 0 ? &plan : nullptr);
    o.changes = difference(before, snapshot(dir_.path()));
    return o;
  }

  // What every case must leave behind: the process exited by itself, the directory is exactly
  // as before and neither stream shows the key.
  static void expectClean(const Outcome& o) {
    EXPECT_FALSE(o.r.timedOut);
    EXPECT_EQ(o.r.termSignal, 0) << "ended by signal " << o.r.termSignal;
    EXPECT_EQ(o.changes, "");
    expectNoKey(o.r, kKeyText);
  }
  static void expectNoKey(const ProcessResult& r, const std::string& key) {
    EXPECT_EQ(r.out.find(key), std::string::npos) << "stdout shows the key";
    EXPECT_EQ(r.err.find(key), std::string::npos) << "stderr shows the key";
  }

  std::string target() const { return dir_.file("artifact.png"); }

  TempDir dir_;
  // The process that run() started last.
  std::atomic<pid_t> child_{-1};
};

// A case against the test gateway: the routes it is given, the command line, and when to send
// which signals (none when `signals` is empty). `err` is the whole of stderr, or its beginning
// when `errIsPrefix` (the rest is the transport's own wording); it is always one line.
struct GatewayCase {
  std::string name;
  std::function<void(TestGateway&)> routes;
  std::vector<std::string> args;
  std::vector<int> signals;
  size_t seen = 1;  // requests the gateway has recorded before the signal goes
  std::chrono::milliseconds delay{0};
  int status = 0;
  std::string err;
  bool errIsPrefix = false;
};

const std::string kTaskPath = "/v1/tasks/T1";
std::string taskData(std::string_view state) {
  return R"({"id":"T1","state":")" + std::string(state) + "\"}";
}
Reply artifactBody() { return Reply::text(200, kArtifact, "application/octet-stream"); }

std::vector<GatewayCase> gatewayCases() {
  const std::vector<std::string> me{"me"};
  const std::vector<std::string> download{"download", "A1", "--output", "@out"};
  const std::vector<std::string> upload{"upload", "@upload"};
  const std::vector<std::string> wait{"wait", "T1"};
  // A closed terminal (SIGHUP) stops the work like an interrupt does.
  const std::vector<int> stops{SIGINT, SIGTERM, SIGHUP};
  // SIGINT against wait is covered next to the command; here it gets SIGTERM.
  const std::vector<int> term{SIGTERM};
  return {
      // The server misbehaves.
      {"JsonAnswerCutShort",
       [](TestGateway& gw) {
         gw.on("GET", "/v1/me", Reply::data(R"({"id":"u1","credits":1000})").withCut(12));
       },
       me,
       {},
       0,
       0ms,
       1,
       "lvg: 读取响应失败: ",
       true},
      {"DownloadBodyCutShort",
       [](TestGateway& gw) {
         serveLink(gw);
         gw.on("GET", "/v1/files/A1/content", artifactBody().withCut(100000));
       },
       download,
       {},
       0,
       0ms,
       1,
       "lvg: 下载中断: ",
       true},
      {"HtmlBadGateway",
       [](TestGateway& gw) {
         gw.on("GET", "/v1/me", Reply::text(502, "<html><body>502 Bad Gateway</body></html>"));
       },
       me,
       {},
       0,
       0ms,
       3,
       "lvg: 网关错误（HTTP 502）：网关暂时不可用，请稍后重试\n"},
      {"HtmlUnavailableForDownloadLink",
       [](TestGateway& gw) {
         serveLink(gw, Reply::text(503, "<html><body>503 Service Unavailable</body></html>"));
       },
       download,
       {},
       0,
       0ms,
       3,
       "lvg: 网关错误（HTTP 503）：网关暂时不可用，请稍后重试\n"},
      {"HtmlErrorForArtifactData",
       [](TestGateway& gw) {
         serveLink(gw);
         gw.on("GET", "/v1/files/A1/content", Reply::text(504, "<html>timeout</html>"));
       },
       download,
       {},
       0,
       0ms,
       3,
       "lvg: 网关错误（HTTP 504）：下载作品数据失败\n"},
      {"SlowAnswerEndedBySignal",
       [](TestGateway& gw) { gw.on("GET", "/v1/me", Reply::data("{}").withDelay(30s)); }, me, stops,
       1, 0ms, 1, "lvg: 请求已取消\n"},
      {"EndlessChunkedAnswer",
       [](TestGateway& gw) {
         gw.on("GET", "/v1/me", Reply::data(R"({"id":"u1"})").withChunked().withPause(8, 30s));
       },
       me, stops, 1, 150ms, 1, "lvg: 读取响应失败: 请求已取消\n"},
      {"EndlessChunkedArtifact",
       [](TestGateway& gw) {
         serveLink(gw);
         gw.on("GET", "/v1/files/A1/content", artifactBody().withChunked().withPause(65536, 30s));
       },
       download, stops, 2, 150ms, 1, "lvg: 下载中断: 请求已取消\n"},

      // Signals at each phase of download, upload and wait.
      {"DownloadDuringLinkRequest",
       [](TestGateway& gw) { serveLink(gw, Reply::data(linkDocument()).withDelay(30s)); }, download,
       stops, 1, 0ms, 1, "lvg: 请求已取消\n"},
      {"DownloadBeforeDataAnswer",
       [](TestGateway& gw) {
         serveLink(gw);
         gw.on("GET", "/v1/files/A1/content", artifactBody().withDelay(30s));
       },
       download, stops, 2, 0ms, 1, "lvg: 下载作品数据失败: 请求已取消\n"},
      {"DownloadDuringBody",
       [](TestGateway& gw) {
         serveLink(gw);
         gw.on("GET", "/v1/files/A1/content", artifactBody().withPause(65536, 30s));
       },
       download, stops, 2, 150ms, 1, "lvg: 下载中断: 请求已取消\n"},
      {"UploadWaitingForAnswer",
       [](TestGateway& gw) {
         gw.on("POST", "/v1/uploads", Reply::data(R"({"id":"as1"})").withDelay(30s));
       },
       upload, stops, 1, 0ms, 1, "lvg: 请求已取消\n"},
      {"WaitDuringPoll",
       [](TestGateway& gw) {
         gw.on("GET", kTaskPath, Reply::data(taskData("queued")).withDelay(30s));
       },
       wait, term, 1, 0ms, 1, "lvg: 请求已取消\n" + kWaitAborted},
      {"WaitDuringPause",
       [](TestGateway& gw) { gw.on("GET", kTaskPath, Reply::data(taskData("generating"))); }, wait,
       term, 1, 300ms, 1, kWaitInterrupted},
  };
}

TEST_F(FaultInjection, AgainstTheTestGateway) {
  for (const GatewayCase& c : gatewayCases()) {
    std::vector<int> signals = c.signals.empty() ? std::vector<int>{0} : c.signals;
    for (int sig : signals) {
      SCOPED_TRACE(c.name + (sig != 0 ? " " + signalName(sig) : ""));
      TestGateway gw;
      c.routes(gw);
      std::string config = gw.writeConfig(dir_.path());
      size_t seen = c.seen;
      Outcome o = run(
          config, c.args, sig, [&gw, seen] { return gw.requestCount() >= seen; }, c.delay);
      EXPECT_EQ(o.r.status, c.status);
      if (c.errIsPrefix) {
        EXPECT_EQ(o.r.err.rfind(c.err, 0), 0u) << o.r.err;
        EXPECT_GT(o.r.err.size(), c.err.size()) << "no cause after the prefix";
        EXPECT_EQ(o.r.err.find('\n'), o.r.err.size() - 1) << "not one line: " << o.r.err;
      } else {
        EXPECT_EQ(o.r.err, c.err);
      }
      EXPECT_EQ(o.r.out, "");
      expectClean(o);
      // The signal ended the exchange in flight; nothing was retried or sent after it.
      if (sig != 0) {
        EXPECT_EQ(gw.requestCount(), seen);
      }
    }
  }
}

// Uploads against a server that answers or stalls while the body is still arriving.
TEST_F(FaultInjection, UploadBodyStillArriving) {
  dir_.write("big.bin", std::string(kUploadLimit, 'b'));
  const std::string htmlTooLarge = "<html><body>413 Request Entity Too Large</body></html>";
  const std::string envelopeTooLarge = R"({"error":{"code":"too_large","message":"上传文件过大"}})";
  auto answer = [](int status, const std::string& contentType, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  };
  struct Case {
    std::string name;
    RawServer::Script script;
    int sig;
    uint64_t signalAfterBytes;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"413AtOnce",
       [&](RawServer::Connection& c) {
         if (c.readHeaders()) {
           c.send(answer(413, "text/html", htmlTooLarge));
           c.finishAnswer();
         }
       },
       0, 0, 3, "lvg: 网关错误（HTTP 413）：请求体过大\n"},
      {"413AfterOneMiB",
       [&](RawServer::Connection& c) {
         if (c.readHeaders()) {
           c.drainUntil(1024 * 1024);
           c.send(answer(413, "application/json", envelopeTooLarge));
           c.finishAnswer();
         }
       },
       0, 0, 3, "lvg: 网关错误（HTTP 413，too_large）：上传文件过大\n"},
      {"StalledReadSigint",
       [](RawServer::Connection& c) {
         if (c.readHeaders()) {
           c.drainUntil(256 * 1024);
           c.hold();
         }
       },
       SIGINT, 256 * 1024, 1, "lvg: 请求已取消\n"},
      {"StalledReadSigterm",
       [](RawServer::Connection& c) {
         if (c.readHeaders()) {
           c.drainUntil(256 * 1024);
           c.hold();
         }
       },
       SIGTERM, 256 * 1024, 1, "lvg: 请求已取消\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.script);
    std::string config = dir_.write("raw.json", "{\n  \"url\": \"" + server.url() +
                                                    "\",\n  \"key\": \"" + kKeyText + "\"\n}\n");
    uint64_t after = c.signalAfterBytes;
    Outcome o = run(
        config, {"upload", dir_.file("big.bin")}, c.sig,
        [&server, after] { return server.bodyBytes() >= after; }, 50ms);
    EXPECT_EQ(o.r.status, c.status);
    EXPECT_EQ(o.r.err, c.err);
    EXPECT_EQ(o.r.out, "");
    expectClean(o);
    if (c.sig != 0) {
      // The server stopped reading long before the end: the signal came during the body.
      EXPECT_LT(server.bodyBytes(), kUploadLimit);
    }
  }
}

// Whether process `pid` has `path` open.
bool holdsOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    if (std::filesystem::read_symlink(e.path(), ec) != path) {
      continue;
    }
    // Opened for reading, so by the program itself: a child that has not yet run exec still
    // holds the test's own read-write end of the FIFO. Natively posix_spawn returns only after
    // the exec, but under qemu-user its vfork runs as a fork and the parent goes on at once.
    std::ifstream info(proc + "/fdinfo/" + e.path().filename().string());
    std::string key;
    std::string value;
    while (info >> key >> value) {
      if (key == "flags:" && (std::stoi(value, nullptr, 8) & O_ACCMODE) == O_RDONLY) {
        return true;
      }
    }
  }
  return false;
}

// The descriptor through which process `pid` has `path` open; -1 when it has none.
int descriptorOf(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::filesystem::read_symlink(e.path(), ec) == path) {
      return std::stoi(e.path().filename().string());
    }
  }
  return -1;
}

// Whether process `pid` is blocked in poll or ppoll waiting for `fd` to become readable, read
// from its current system call and the descriptor array it passed.
bool pollsForInput(pid_t pid, int fd) {
  if (fd < 0) {
    return false;
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  long nr = -1;
  unsigned long long fds = 0;
  unsigned long long count = 0;
  {
    std::ifstream in(proc + "/syscall");
    in >> nr >> std::hex >> fds >> count;
    if (!in) {
      return false;
    }
  }
  bool polling = false;
#ifdef SYS_poll
  polling = polling || nr == SYS_poll;
#endif
#ifdef SYS_ppoll
  polling = polling || nr == SYS_ppoll;
#endif
  // The emulator waits in the host's ppoll for the program's poll, with the same descriptor
  // array at the host's address: known by its arguments, whatever the host numbers it.
  static const bool underEmulation = [pid] {
    const bool yes = emulated(pid);
    if (yes) {
      std::cout << "[   NOTE   ] under emulation the poll of the client is recognised by its "
                   "arguments only (/proc shows the emulator's system call numbers)\n";
    }
    return yes;
  }();
  polling = polling || (underEmulation && nr >= 0);
  if (!polling || count == 0 || count > 64) {
    return false;
  }
  std::vector<pollfd> waiting(count);
  const size_t bytes = count * sizeof(pollfd);
  int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) {
    return false;
  }
  const ssize_t got = ::pread(mem, waiting.data(), bytes, static_cast<off_t>(fds));
  ::close(mem);
  if (got != static_cast<ssize_t>(bytes)) {
    return false;
  }
  for (const pollfd& p : waiting) {
    if (p.fd == fd && (p.events & POLLIN) != 0) {
      return true;
    }
  }
  return false;
}

// A FIFO as the upload source. With `written` set, a writer holds it open after writing that
// many bytes and then goes quiet; without, no writer ever comes. It lives outside the scratch
// directory, whose snapshot would see its times change.
class StalledFifo {
 public:
  explicit StalledFifo(std::optional<size_t> written) {
    path_ = dir_.file("source.png");
    if (::mkfifo(path_.c_str(), 0600) != 0) {
      throw std::runtime_error("cannot make a FIFO");
    }
    if (written) {
      // Read-write, so that the open neither blocks nor waits for the reader.
      writer_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      std::string data(*written, 'f');
      if (writer_ < 0 ||
          ::write(writer_, data.data(), data.size()) != static_cast<ssize_t>(*written)) {
        throw std::runtime_error("cannot fill the FIFO");
      }
    }
  }
  ~StalledFifo() {
    if (writer_ >= 0) {
      ::close(writer_);
    }
  }
  StalledFifo(const StalledFifo&) = delete;
  StalledFifo& operator=(const StalledFifo&) = delete;

  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
  int writer_ = -1;
};

// Uploads whose source stalls without closing, or whose FIFO never gets a writer: a signal ends
// them at once, and an answer the gateway gives early is reported without waiting for the source.
TEST_F(FaultInjection, UploadSourceThatStalls) {
  const std::string htmlTooLarge = "<html><body>413 Request Entity Too Large</body></html>";
  constexpr size_t kWritten = 32 * 1024;
  // The part's header goes out before the first byte of the file.
  constexpr uint64_t kAllWritten = kWritten + 100;
  auto neverAnswers = [](RawServer::Connection& c) {
    if (c.readHeaders()) {
      c.drainUntil(UINT64_MAX);
    }
  };
  struct Case {
    std::string name;
    std::optional<size_t> written;
    RawServer::Script script;
    int sig;
    uint64_t signalAfterBytes;
    int status;
    std::string err;
  };
  std::string fifoPath;
  std::atomic<bool> pausedSeen{false};
  const std::vector<Case> cases = {
      {"StalledSigint", kWritten, neverAnswers, SIGINT, kAllWritten, 1, "lvg: 请求已取消\n"},
      {"StalledSigterm", kWritten, neverAnswers, SIGTERM, kAllWritten, 1, "lvg: 请求已取消\n"},
      {"NoWriterSigint", std::nullopt, neverAnswers, SIGINT, 1, 1, "lvg: 请求已取消\n"},
      {"NoWriterSigterm", std::nullopt, neverAnswers, SIGTERM, 1, 1, "lvg: 请求已取消\n"},
      // The answer comes only once the client has taken everything the FIFO held, has paused the
      // body and waits for the FIFO again: it must then finish without the source.
      {"413WhileStalled", kWritten,
       [&](RawServer::Connection& c) {
         if (c.readHeaders()) {
           c.drainUntil(kAllWritten);
           const auto giveUp = std::chrono::steady_clock::now() + 5s;
           while (!(pausedSeen = pollsForInput(child_, descriptorOf(child_, fifoPath))) &&
                  std::chrono::steady_clock::now() < giveUp) {
             std::this_thread::sleep_for(2ms);
           }
           c.send("HTTP/1.1 413 Refused\r\nContent-Type: text/html\r\nContent-Length: " +
                  std::to_string(htmlTooLarge.size()) + "\r\nConnection: close\r\n\r\n" +
                  htmlTooLarge);
           c.finishAnswer();
         }
       },
       0, 0, 3, "lvg: 网关错误（HTTP 413）：请求体过大\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StalledFifo fifo(c.written);
    fifoPath = fifo.path();
    pausedSeen = false;
    RawServer server(c.script);
    std::string config = dir_.write("raw.json", "{\n  \"url\": \"" + server.url() +
                                                    "\",\n  \"key\": \"" + kKeyText + "\"\n}\n");
    uint64_t after = c.signalAfterBytes;
    Outcome o = run(config, {"upload", fifo.path()}, c.sig,
                    [&server, after] { return server.bodyBytes() >= after; });
    if (c.sig == 0) {
      EXPECT_TRUE(pausedSeen) << "the answer came before the client waited for the source";
    }
    EXPECT_EQ(o.r.status, c.status);
    EXPECT_EQ(o.r.err, c.err);
    EXPECT_EQ(o.r.out, "");
    expectClean(o);
  }
}

// The prompt file of quote, a FIFO without a writer or with a writer that never writes: the
// command waits for it, and a signal ends that wait.
TEST_F(FaultInjection, PromptFifoThatStalls) {
  for (std::optional<size_t> written : {std::optional<size_t>(), std::optional<size_t>(0)}) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(signalName(sig) + (written ? " silent writer" : " no writer"));
      StalledFifo fifo(written);
      TestGateway gw;
      std::string config = gw.writeConfig(dir_.path());
      auto child = Process::spawn(
          LVG_BINARY, {"--config", config, "quote", "--model", "m", "--prompt-file", fifo.path()});
      ASSERT_TRUE(child.has_value());
      // Once the process has the FIFO open, it can only be waiting for it.
      pid_t pid = child->pid();
      const std::string& path = fifo.path();
      SignalPlan plan{sig, [pid, &path] { return holdsOpen(pid, path); }, 0ms};
      ProcessResult r = child->finish(10s, &plan);
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "lvg: 请求已取消\n");
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(gw.requestCount(), 0u);
    }
  }
}

// An artifact body with one byte more than recorded, after which the server neither sends nor
// closes: the count decides at once, without waiting for the close or the deadline.
TEST_F(FaultInjection, DownloadStopsAtOneByteOverTheSize) {
  const std::string linkAnswer = "{\"data\":" + linkDocument() + "}";
  const std::string over = kArtifact + "x";
  struct Case {
    std::string name;
    std::string head;  // status line and headers of the artifact answer
    std::string body;
  };
  const std::vector<Case> cases = {
      {"LongerContentLength",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(over.size() + 4096) + "\r\n\r\n",
       over},
      {"OpenChunkedBody", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       [&] {
         char size[32];
         std::snprintf(size, sizeof size, "%zx\r\n", over.size());
         return size + over + "\r\n";
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](RawServer::Connection& conn) {
      // The link request and the artifact request, on one kept-alive connection.
      while (conn.readHeaders()) {
        if (conn.head().starts_with("POST /v1/files/A1/download-link ")) {
          conn.drainUntil(2);  // the body "{}"
          conn.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(linkAnswer.size()) + "\r\n\r\n" + linkAnswer);
        } else if (conn.head().starts_with("GET /v1/files/A1/content ")) {
          conn.send(c.head + c.body);
          conn.hold();
          return;
        } else {
          conn.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        }
      }
    });
    std::string config = dir_.write("raw.json", "{\n  \"url\": \"" + server.url() +
                                                    "\",\n  \"key\": \"" + kKeyText + "\"\n}\n");
    Outcome o = run(config, {"download", "A1", "--output", "@out"}, 0, nullptr);
    EXPECT_EQ(o.r.status, 1);
    EXPECT_EQ(o.r.err, "lvg: 下载字节数（" + std::to_string(over.size()) + "）与网关记录（" +
                           std::to_string(kArtifact.size()) + "）不一致\n");
    EXPECT_EQ(o.r.out, "");
    expectClean(o);
  }
}

// Setup proves the key with one request; cancelled, it warns and saves all the same, and the
// configuration is replaced whole by the new one.
TEST_F(FaultInjection, SetupInterruptedDuringVerification) {
  const std::string newKey = "new-key-ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789";
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signalName(sig));
    TestGateway gw;
    gw.on("GET", "/v1/me", Reply::data(R"({"id":"u1"})").withDelay(30s));
    std::string config = gw.writeConfig(dir_.path());
    TempDir expectedDir;
    std::string expected = readFile(gw.writeConfig(expectedDir.path(), newKey));
    Outcome o = run(
        config, {"setup", "--url", gw.url()}, sig, [&gw] { return gw.requestCount() >= 1; }, 0ms,
        newKey + "\n");
    EXPECT_FALSE(o.r.timedOut);
    EXPECT_EQ(o.r.status, 0);
    EXPECT_EQ(o.r.out, "");
    EXPECT_EQ(o.r.err, kKeyPrompt + "警告：暂时无法连接网关验证（" + kCancelled +
                           "），仍将保存配置。\n配置已保存：" + config + "\n" + kDemoNote);
    EXPECT_EQ(gw.lastRequest().header("Authorization"), "Bearer " + newKey);
    // Only the configuration changed, and it is the new one in full: no temporary name left.
    EXPECT_EQ(o.changes, " changed:client.json");
    EXPECT_EQ(readFile(config), expected);
    expectNoKey(o.r, kKeyText);
    expectNoKey(o.r, newKey);
  }
}

}  // namespace
}  // namespace lvg::testing
