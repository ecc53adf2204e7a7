// lvg-demo-gateway: a local gateway with a simulated executor, for trying every lvg command on
// a fresh machine and for the end-to-end tests. Loopback only; state lives in memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto.h"
#include "gateway.h"
#include "http_server.h"
#include "renderer.h"

namespace lvg::demo {
namespace {

constexpr std::string_view kUsage =
    "usage: lvg-demo-gateway [--listen HOST:PORT] [--key-file PATH]\n"
    "  --listen HOST:PORT  loopback address to listen on (default 127.0.0.1:18347; port 0 picks\n"
    "                      a free port)\n"
    "  --key-file PATH     owner-only file holding the user key; without it a random key is\n"
    "                      written to a new owner-only file whose path is printed\n";

// Keys have at least this many printable characters, as the client requires.
constexpr size_t kMinKeyChars = 32;

struct Args {
  std::string host = "127.0.0.1";
  int port = 18347;
  std::string keyFile;
  Options options;
  ServerLimits limits;
  // How long the first stop signal waits for requests in progress; a second one ends at once.
  std::chrono::milliseconds drainLimit{5000};
  std::chrono::milliseconds drawDelay{0};  // tests: every drawing takes at least this long
};

// The key file this process made; removed on every way out.
std::string generatedKeyPath;

void removeGeneratedKey() {
  if (generatedKeyPath.empty()) {
    return;
  }
  std::filesystem::path p(generatedKeyPath);
  std::error_code ec;
  std::filesystem::remove(p, ec);
  std::filesystem::remove(p.parent_path(), ec);
  generatedKeyPath.clear();
}

[[noreturn]] void die(const std::string& message, int status = 1) {
  removeGeneratedKey();
  std::fprintf(stderr, "lvg-demo-gateway: %s\n", message.c_str());
  std::exit(status);
}

std::string printablePath(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  return out;
}

std::optional<int64_t> parseNumber(const std::string& s, int64_t max) {
  auto v = parseDecimal(s, 12);
  if (!v || *v > max) {
    return std::nullopt;
  }
  return v;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") {
    return true;
  }
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

void parseListen(const std::string& value, Args& args) {
  std::string host;
  std::string port;
  if (!value.empty() && value[0] == '[') {
    size_t close = value.find(']');
    if (close == std::string::npos || value.compare(close, 2, "]:") != 0) {
      die("--listen expects HOST:PORT, for example 127.0.0.1:0", 2);
    }
    host = value.substr(1, close - 1);
    port = value.substr(close + 2);
  } else {
    size_t colon = value.rfind(':');
    if (colon == std::string::npos) {
      die("--listen expects HOST:PORT, for example 127.0.0.1:0", 2);
    }
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  if (!isLoopback(host)) {
    die("refusing to listen on " + host +
            ": the demo gateway only binds loopback addresses (127.0.0.0/8, ::1, localhost)",
        2);
  }
  auto p = parseNumber(port, 65535);
  if (!p) {
    die("--listen: invalid port " + port, 2);
  }
  args.host = host;
  args.port = static_cast<int>(*p);
}

Args parseArgs(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage.data(), stdout);
      std::exit(0);
    }
    std::string name = a;
    std::optional<std::string> value;
    if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    auto take = [&]() -> std::string {
      if (value) {
        return *value;
      }
      if (i + 1 >= argc) {
        die(name + " needs a value", 2);
      }
      return argv[++i];
    };
    auto seconds = [&](int64_t& out) {
      std::string v = take();
      auto n = parseNumber(v, 365LL * 24 * 3600);
      if (!n) {
        die(name + ": invalid number " + v, 2);
      }
      out = *n;
    };
    if (name == "--listen") {
      parseListen(take(), args);
    } else if (name == "--key-file") {
      args.keyFile = take();
      if (args.keyFile.empty()) {
        die("--key-file needs a path", 2);
      }
    } else if (name == "--quote-ttl") {
      seconds(args.options.quoteTtlS);
    } else if (name == "--link-ttl") {
      seconds(args.options.linkTtlS);
    } else if (name == "--step-ms") {
      seconds(args.options.stepMs);
    } else if (name == "--credits") {
      seconds(args.options.credits);
    } else if (name == "--header-timeout-ms") {
      int64_t ms = 0;
      seconds(ms);
      args.limits.headerDeadline = std::chrono::milliseconds(ms);
    } else if (name == "--body-timeout-ms") {
      int64_t ms = 0;
      seconds(ms);
      args.limits.bodyDeadline = std::chrono::milliseconds(ms);
    } else if (name == "--send-timeout-ms") {
      int64_t ms = 0;
      seconds(ms);
      args.limits.sendDeadline = std::chrono::milliseconds(ms);
    } else if (name == "--per-client-connections") {
      int64_t n = 0;
      seconds(n);
      args.limits.perClientConnections = static_cast<unsigned>(std::max<int64_t>(n, 1));
    } else if (name == "--max-downloads") {
      int64_t n = 0;
      seconds(n);
      args.limits.maxDownloads = static_cast<unsigned>(n);
    } else if (name == "--max-quotes") {
      int64_t n = 0;
      seconds(n);
      args.options.maxQuotes = static_cast<size_t>(std::max<int64_t>(n, 1));
    } else if (name == "--draw-delay-ms") {
      int64_t ms = 0;
      seconds(ms);
      args.drawDelay = std::chrono::milliseconds(ms);
    } else if (name == "--drain-ms") {
      int64_t ms = 0;
      seconds(ms);
      args.drainLimit = std::chrono::milliseconds(ms);
    } else {
      std::fputs(kUsage.data(), stderr);
      die("unknown argument " + a, 2);
    }
  }
  return args;
}

std::string trimmed(const std::string& s) {
  const char* space = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(space);
  if (b == std::string::npos) {
    return "";
  }
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// Whether the key follows the client's rules: valid UTF-8, at least 32 characters, each one a
// letter, mark, number, punctuation, symbol or the ASCII space.
bool keyFollowsClientRules(const std::string& key) {
  size_t count = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(key.data());
  for (size_t i = 0; i < key.size();) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n =
        utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(key.size() - i), &cp);
    if (n <= 0) {
      return false;
    }
    if (cp != 0x20) {
      switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_ZS:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
          return false;
        default:
          break;
      }
    }
    ++count;
    i += static_cast<size_t>(n);
  }
  return count >= kMinKeyChars;
}

// The key file must be a regular, owner-only file of ours; the key in it must follow the
// client's rules. Nothing about the content goes into a message. Opened without blocking, so
// that a FIFO is refused rather than waited on.
std::string readKeyFile(const std::string& path) {
  const std::string shown = printablePath(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    die("cannot open key file " + shown + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    die("key file " + shown + " is not a regular file");
  }
  if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    die("key file " + shown + " must belong to this user and be owner-only (chmod 600)");
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      die("cannot read key file " + shown + ": " + std::strerror(errno));
    }
    if (n == 0) {
      break;
    }
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > 4096) {
      die("key file " + shown + " is too large");
    }
  }
  ::close(fd);
  std::string key = trimmed(content);
  const bool ok = keyFollowsClientRules(key);
  OPENSSL_cleanse(content.data(), content.size());
  if (!ok) {
    OPENSSL_cleanse(key.data(), key.size());
    die("the key in " + shown +
        " must be at least 32 printable characters of valid UTF-8 (letters, digits, "
        "punctuation, symbols or spaces)");
  }
  return key;
}

// A fresh random key in a new owner-only file; returns the key and fills in the path.
std::string generateKeyFile(std::string& path) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/lvg-demo-gateway-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    die("cannot create a directory for the key file: " + std::string(std::strerror(errno)));
  }
  path = dir + "/key";
  generatedKeyPath = path;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    die("cannot create key file " + printablePath(path) + ": " + std::strerror(errno));
  }
  std::string key = randomHex(32);
  std::string line = key + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
      ::fsync(fd) != 0 || ::close(fd) != 0) {
    die("cannot write key file " + printablePath(path));
  }
  return key;
}

// A listening socket on the loopback address, owned by this process alone (no SO_REUSEPORT: a
// second gateway on the same port fails here instead of sharing its connections). The
// backlog asks for the most; the kernel caps it at net.core.somaxconn.
int listenOn(const std::string& host, int port, int& boundPort) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string shown = host + ":" + std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    die("cannot listen on " + shown + ": " + ::gai_strerror(rc));
  }
  int error = 0;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    const int one = 1;
    // Lets a restarted gateway take its port while old connections linger in TIME_WAIT; on
    // Linux it never lets two listening sockets share a port.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 65535) != 0) {
      error = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    die("cannot listen on " + shown + ": " +
        (error == EADDRINUSE ? "address in use (is another gateway running on this port?)"
                             : std::string(std::strerror(error))));
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  boundPort = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return fd;
}

// Every connection needs three descriptors (the client's socket and both ends of its relay),
// and as many again may be closing (one each); allow as many as the hard limit lets us.
void raiseDescriptorLimit(unsigned wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < wanted + 64) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, wanted + 64);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

int run(int argc, char** argv) {
  Args args = parseArgs(argc, argv);

  // The stop signals are taken with sigwait below; block them before any thread exists.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::string key = args.keyFile.empty() ? std::string() : readKeyFile(args.keyFile);
  raiseDescriptorLimit(4 * args.limits.connectionLimit);
  int port = 0;
  const int listenFd = listenOn(args.host, args.port, port);
  // Only once the port is ours: a gateway that cannot listen leaves no key file behind.
  if (args.keyFile.empty()) {
    std::string path;
    key = generateKeyFile(path);
    std::fprintf(stderr,
                 "lvg-demo-gateway: the user key is in %s (owner-only; removed when the gateway "
                 "stops)\n",
                 printablePath(path).c_str());
  }
  const std::string keyDigest = sha256(key);
  OPENSSL_cleanse(key.data(), key.size());

  // Declared first, so that it outlives the gateway whose jobs it runs; the server stops it.
  Renderer renderer(args.drawDelay);
  Gateway gw(args.options, renderer);
  HttpServer server(gw, renderer, keyDigest, args.limits);
  if (!server.start(listenFd)) {
    ::close(listenFd);
    die("cannot start the HTTP server on " + args.host + ":" + std::to_string(port));
  }
  const std::string shownHost =
      args.host.find(':') != std::string::npos ? "[" + args.host + "]" : args.host;
  std::printf("listening on http://%s:%d\n", shownHost.c_str(), port);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  // A bounded drain: no new connections, requests in progress may finish; a second signal
  // ends the gateway at once.
  server.beginDrain();
  const auto limit = std::chrono::steady_clock::now() + args.drainLimit;
  while (server.openConnections() > 0 && std::chrono::steady_clock::now() < limit) {
    timespec tick{0, 50 * 1000 * 1000};
    if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
      removeGeneratedKey();
      std::fprintf(stderr, "lvg-demo-gateway: stopped at once by a second signal\n");
      std::fflush(stderr);
      ::_exit(1);
    }
  }
  server.stop();
  removeGeneratedKey();
  std::fprintf(stderr, "lvg-demo-gateway: stopped\n");
  return 0;
}

}  // namespace
}  // namespace lvg::demo

int main(int argc, char** argv) { return lvg::demo::run(argc, argv); }
