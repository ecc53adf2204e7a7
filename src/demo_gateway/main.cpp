// lvg-demo-gateway: a local gateway with a simulated executor, for trying every lvg command on
// a fresh machine and for the end-to-end tests. Loopback only; state lives in memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "demo_gateway/crypto.h"
#include "demo_gateway/gateway.h"

namespace lvg::demo {
namespace {

// Printed to stdout for -h or --help, and to stderr before the error for an unknown argument.
constexpr std::string_view kUsage =
    "usage: lvg-demo-gateway [--listen HOST:PORT] [--key-file PATH]\n"
    "  --listen HOST:PORT  loopback address to listen on (default 127.0.0.1:18347; port 0 picks\n"
    "                      a free port)\n"
    "  --key-file PATH     owner-only file holding the user key; without it a random key is\n"
    "                      written to a new owner-only file whose path is printed\n";

// Shared by the pre-routing check and the GET route, so the one path exempt from the bearer check
// is exactly the route that takes a signature; the group captures one path segment.
constexpr std::string_view kContentRoute = R"(/v1/files/([^/]+)/content)";

struct Args {
  std::string host = "127.0.0.1";
  int port = 18347;
  std::string keyFile;
  Options options;
};

[[noreturn]] void die(const std::string& message, int status = 1) {
  std::fprintf(stderr, "lvg-demo-gateway: %s\n", message.c_str());
  std::exit(status);
}

// parseDecimal(s, 12) must succeed and the value may not exceed max; "70000" against 65535 gives
// nullopt.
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

// "[::1]:0" takes the bracket branch and gives host "::1", port "0"; other forms split at the last
// colon, so "localhost:8080" gives "localhost" and "8080". args changes only after both parts
// pass.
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

// Takes "--name=value" or "--name value"; the split at "=" applies only to arguments starting with
// "--". Help exits 0 at once, even after other options.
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
    // Returns the inline value if there was one; otherwise consumes the next argument, advancing i
    // so the loop skips it.
    auto take = [&]() -> std::string {
      if (value) {
        return *value;
      }
      if (i + 1 >= argc) {
        die(name + " needs a value", 2);
      }
      return argv[++i];
    };
    // Every numeric option shares the bound 365 * 24 * 3600 = 31,536,000, whatever its unit.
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
    } else {
      std::fputs(kUsage.data(), stderr);
      die("unknown argument " + a, 2);
    }
  }
  return args;
}

// For "  abc\n", b is 2 and the last kept index 4, giving "abc"; an empty or all-whitespace string
// gives "".
std::string trimmed(const std::string& s) {
  const char* space = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(space);
  if (b == std::string::npos) {
    return "";
  }
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// The key file must be a regular, owner-only file of ours; the key in it at least 32 bytes
// without control characters. Nothing about the content goes into a message.
std::string readKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    die("cannot open key file " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  // fstat works on the open descriptor, so the checks concern the very file that is then read, not
  // whatever the path names later.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    die("key file " + path + " is not a regular file");
  }
  // Any group or other permission bit, or an owner other than the effective user, stops the
  // gateway; 0600 or 0400 passes.
  if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    die("key file " + path + " must belong to this user and be owner-only (chmod 600)");
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      die("cannot read key file " + path + ": " + std::strerror(errno));
    }
    if (n == 0) {
      break;
    }
    content.append(buf, static_cast<size_t>(n));
    // Checked after each append: a file of exactly 4096 bytes is read whole, one byte more fails.
    if (content.size() > 4096) {
      die("key file " + path + " is too large");
    }
  }
  ::close(fd);
  // Trimmed at the ends only, and the length check below counts what remains; a tab or line break
  // inside the key fails as a control byte.
  std::string key = trimmed(content);
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7F) {
      die("the key in " + path + " contains control characters");
    }
  }
  if (key.size() < 32) {
    die("the key in " + path + " is shorter than 32 characters");
  }
  return key;
}

// A fresh random key in a new owner-only file; returns the key and fills in the path.
std::string generateKeyFile(std::string& path) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/lvg-demo-gateway-XXXXXX";
  // mkdtemp replaces the X characters and creates the directory with mode 0700, so only this user
  // reaches the key file in it.
  if (::mkdtemp(dir.data()) == nullptr) {
    die("cannot create a directory for the key file: " + std::string(std::strerror(errno)));
  }
  path = dir + "/key";
  // O_EXCL with O_NOFOLLOW fails if anything, a symbolic link included, already sits at the path.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    die("cannot create key file " + path + ": " + std::strerror(errno));
  }
  std::string key = randomHex(32);
  std::string line = key + "\n";
  // A short write counts as failure, and fsync and close are checked, so the key is on disk before
  // its path is printed.
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
      ::fsync(fd) != 0 || ::close(fd) != 0) {
    die("cannot write key file " + path);
  }
  return key;
}

// Each control byte becomes '?', so "a\nb" prints as "a?b"; bytes from 0x80 up pass, keeping UTF-8
// paths readable.
std::string printablePath(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  return out;
}

void send(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  res.set_content(reply.body, reply.contentType.c_str());
  res.set_header("Cache-Control", "no-store");
}

// Returns nullopt for a missing parameter, kept apart from one given empty, as in "?limit=".
std::optional<std::string> param(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) {
    return std::nullopt;
  }
  return req.get_param_value(name);
}

Page page(const httplib::Request& req) { return Page{param(req, "limit"), param(req, "offset")}; }

// Code for the error handler's default reply: any other 5xx gives internal_error, any other status
// request_failed, for example 429.
const char* defaultCode(int status) {
  switch (status) {
    case 400:
      return "invalid_request";
    case 401:
      return "unauthorized";
    case 404:
      return "not_found";
    case 405:
      return "method_not_allowed";
    case 413:
      return "payload_too_large";
    case 415:
      return "unsupported_media_type";
    default:
      return status >= 500 ? "internal_error" : "request_failed";
  }
}

// Per worker thread: the pre-routing handler stamps the start and the logger, assumed to run on
// the same thread for that request, reads and clears it; a request logged without a stamp shows
// 0ms.
thread_local std::chrono::steady_clock::time_point requestStart;
thread_local bool requestStarted = false;

void routes(httplib::Server& svr, Gateway& gw, const std::string& keyDigest) {
  svr.set_pre_routing_handler([keyDigest](const httplib::Request& req, httplib::Response& res) {
    requestStart = std::chrono::steady_clock::now();
    requestStarted = true;
    static const std::regex content{std::string(kContentRoute)};
    if (req.method == "GET" && std::regex_match(req.path, content)) {
      return httplib::Server::HandlerResponse::Unhandled;  // the link's signature authorises it
    }
    const std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    // The header must be longer than "Bearer ", so an empty token fails; the token's SHA-256 is
    // compared with the stored digest in constant time, so "Bearer abc" checks sha256("abc").
    const bool ok = auth.size() > kBearer.size() && auth.compare(0, kBearer.size(), kBearer) == 0 &&
                    equalConstantTime(sha256(auth.substr(kBearer.size())), keyDigest);
    if (!ok) {
      send(res, errorReply(401, "unauthorized", "缺少或错误的用户 Key"));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  svr.Get("/v1/me", [&gw](const httplib::Request&, httplib::Response& res) { send(res, gw.me()); });
  svr.Get("/v1/models",
          [&gw](const httplib::Request&, httplib::Response& res) { send(res, gw.models()); });
  svr.Get("/v1/ledger", [&gw](const httplib::Request& req, httplib::Response& res) {
    send(res, gw.ledger(page(req)));
  });
  svr.Get("/v1/files", [&gw](const httplib::Request& req, httplib::Response& res) {
    send(res, gw.files(page(req)));
  });
  svr.Get("/v1/notifications", [&gw](const httplib::Request& req, httplib::Response& res) {
    send(res, gw.notifications(page(req)));
  });
  svr.Post(R"(/v1/notifications/([^/]+)/read)",
           [&gw](const httplib::Request& req, httplib::Response& res) {
             send(res, gw.readNotification(req.matches[1]));
           });
  svr.Post("/v1/quotes", [&gw](const httplib::Request& req, httplib::Response& res) {
    send(res, gw.quote(req.body));
  });
  svr.Post("/v1/tasks", [&gw](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> key;
    if (req.has_header("Idempotency-Key")) {
      key = req.get_header_value("Idempotency-Key");
    }
    send(res, gw.submit(key, req.body));
  });
  svr.Get(R"(/v1/tasks/([^/]+))", [&gw](const httplib::Request& req, httplib::Response& res) {
    send(res, gw.task(req.matches[1]));
  });
  svr.Post(R"(/v1/tasks/([^/]+)/cancel)",
           [&gw](const httplib::Request& req, httplib::Response& res) {
             send(res, gw.cancel(req.matches[1]));
           });
  svr.Post(R"(/v1/files/([^/]+)/download-link)",
           [&gw](const httplib::Request& req, httplib::Response& res) {
             send(res, gw.downloadLink(req.matches[1]));
           });
  svr.Get(std::string(kContentRoute), [&gw](const httplib::Request& req, httplib::Response& res) {
    send(res, gw.content(req.matches[1], param(req, "exp"), param(req, "sig")));
  });

  // The body is read here, piece by piece, so that a chunked upload works and the size limit
  // holds on the bytes received.
  svr.Post("/v1/uploads", [&gw](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    if (!req.is_multipart_form_data()) {
      send(res,
           errorReply(400, "invalid_request", "上传须为 multipart/form-data，文件放在 file 部分"));
      return;
    }
    std::string filename;
    std::string data;
    bool inFile = false;
    bool sawFile = false;
    bool tooLarge = false;
    size_t dropped = 0;
    constexpr size_t kDropLimit = 64 * 1024 * 1024;
    const bool ok = reader(
        [&](const httplib::MultipartFormData& part) {
          // Called at each part's headers: only the first part named "file" is collected; the
          // bytes of other parts, later "file" parts included, are read and ignored.
          inFile = part.name == "file" && !sawFile;
          if (inFile) {
            sawFile = true;
            filename = part.filename;
          }
          return true;
        },
        [&](const char* bytes, size_t n) {
          // Past the limit the rest is read and dropped, so that the answer follows a
          // complete request; only an absurd body is cut off.
          if (tooLarge || (inFile && data.size() + n > Gateway::kUploadLimit)) {
            // From here every body byte, of any part, counts toward dropped; past 64 MiB,
            // returning false ends the read.
            tooLarge = true;
            dropped += n;
            return dropped <= kDropLimit;
          }
          if (inFile) {
            data.append(bytes, n);
          }
          return true;
        });
    // The size check comes first, so a body cut off after crossing the limit gets 413, not 400.
    if (tooLarge) {
      send(res, errorReply(413, "payload_too_large", "文件超过 10MiB 上传限制"));
    } else if (!ok) {
      send(res, errorReply(400, "invalid_request", "上传内容不完整或格式错误"));
    } else if (!sawFile) {
      send(res, errorReply(400, "invalid_request", "缺少 file 部分"));
    } else {
      send(res, gw.upload(filename, data));
    }
  });

  svr.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // A reply whose body a handler already wrote keeps it; only an empty one, as for an
        // unknown path, gets a default error reply.
        if (!res.body.empty()) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        send(res, errorReply(res.status, defaultCode(res.status),
                             res.status == 404 ? "接口或资源不存在" : "请求未能处理"));
        return httplib::Server::HandlerResponse::Handled;
      }));
  svr.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        send(res, errorReply(500, "internal_error", "网关内部错误"));
      });

  static std::mutex logMu;
  svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    long long ms = 0;
    if (requestStarted) {
      ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 requestStart)
               .count();
      requestStarted = false;
    }
    // The path only: the query of a download link holds its signature.
    std::lock_guard lock(logMu);
    // Method and path go through printablePath, so control bytes in a request cannot break log
    // lines; the mutex keeps lines from different threads whole.
    std::fprintf(stderr, "%s %s %d %lldms\n", printablePath(req.method).c_str(),
                 printablePath(req.path).c_str(), res.status, ms);
  });
}

int run(int argc, char** argv) {
  Args args = parseArgs(argc, argv);

  std::string generatedPath;
  std::string key =
      args.keyFile.empty() ? generateKeyFile(generatedPath) : readKeyFile(args.keyFile);
  // Only the digest is kept for checking tokens; the plain key's bytes are overwritten right
  // after.
  const std::string keyDigest = sha256(key);
  OPENSSL_cleanse(key.data(), key.size());
  if (!generatedPath.empty()) {
    std::fprintf(stderr,
                 "lvg-demo-gateway: the user key is in %s (owner-only; removed when the gateway "
                 "stops)\n",
                 printablePath(generatedPath).c_str());
  }

  // SIGINT and SIGTERM stop the server from a thread of their own; block them everywhere else
  // before the server's threads exist.
  sigset_t stopSignals;
  // SIGHUP stops the server too. The mask is set before any server thread exists, so every thread
  // inherits it and only the stopper's sigwait takes these signals.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Gateway gw(args.options);
  httplib::Server svr;
  // 80 MiB (83,886,080 bytes) is the largest request body httplib accepts.
  svr.set_payload_max_length(80 * 1024 * 1024);
  svr.set_keep_alive_timeout(2);
  routes(svr, gw, keyDigest);

  int port = args.port;
  // Port 0 lets the system choose and bind_to_any_port returns the port taken; a result of 0 or
  // below, or a false bind_to_port, means failure.
  if (port == 0) {
    port = svr.bind_to_any_port(args.host);
  } else if (!svr.bind_to_port(args.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    die("cannot listen on " + args.host + ":" + std::to_string(args.port));
  }
  const std::string shownHost =
      args.host.find(':') != std::string::npos ? "[" + args.host + "]" : args.host;
  std::printf("listening on http://%s:%d\n", shownHost.c_str(), port);
  // Flushed now, since a piped stdout is block-buffered and listen_after_bind below blocks.
  std::fflush(stdout);

  // Takes the first stop signal and calls svr.stop, which makes listen_after_bind return.
  std::thread stopper([&svr, &stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    svr.stop();
  });
  stopper.detach();

  const bool ok = svr.listen_after_bind();
  // Removes the generated file, then its emptied directory; errors land in ec and are ignored.
  if (!generatedPath.empty()) {
    std::filesystem::path p(generatedPath);
    std::error_code ec;
    std::filesystem::remove(p, ec);
    std::filesystem::remove(p.parent_path(), ec);
  }
  std::fprintf(stderr, "lvg-demo-gateway: stopped\n");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace lvg::demo

// Exit status is 0 after a clean stop, 1 when listening fails or setup dies, 2 for a usage error.
int main(int argc, char** argv) { return lvg::demo::run(argc, argv); }
