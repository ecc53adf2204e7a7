// HTTPS gateways checked against the system's trust store, as users run it: the real binary in a
// private mount namespace whose /etc/ssl/certs holds a test root beside the system's roots.
#include "gateway/trust_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/pki.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"

namespace lvg::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(TrustStoreTest, HashedCertificateNames) {
  struct Case {
    const char* name;
    bool hashed;
  } cases[] = {
      {"4042bcee.0", true},  {"4042bcee.12", true},          {"ffffffff.1", true},
      {"4042BCEE.0", false}, {"4042bce.0", false},           {"4042bceex.0", false},
      {"4042bcee.", false},  {"4042bcee.r0", false},         {"4042bcee", false},
      {"ca.pem", false},     {"ca-certificates.crt", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gateway::isHashedCertificateName(c.name), c.hashed) << c.name;
  }
}

void append(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << text;
}

// How the test root is placed in the copy of the system's store.
enum class Store {
  kBoth,        // hashed beside the system's roots and appended to the bundle (the usual way)
  kHashedOnly,  // hashed, and no bundle file at all
  kBundleOnly,  // in the bundle; no hashed names in the directory
  kAppended,    // appended to the bundle of a hashed directory, not rehashed (a container recipe)
  kAbsent,      // nowhere
};

// A copy of /etc/ssl/certs with `root` added as `how` says.
std::string makeStore(const TempDir& dir, const Certificate& root, Store how) {
  const std::string store = dir.file("certs");
  fs::create_directory(store);
  const std::string bundle = "ca-certificates.crt";
  for (const auto& entry : fs::directory_iterator("/etc/ssl/certs")) {
    const std::string name = entry.path().filename().string();
    const bool hashed = gateway::isHashedCertificateName(name);
    if ((how == Store::kBundleOnly && hashed) || (how == Store::kHashedOnly && name == bundle)) {
      continue;
    }
    if (name == bundle) {
      // A copy of its own: the root may be appended to it.
      fs::copy(fs::canonical(entry.path()), store + "/" + name);
      continue;
    }
    fs::copy(entry.path(), store + "/" + name, fs::copy_options::copy_symlinks);
  }
  if (how == Store::kBoth || how == Store::kHashedOnly) {
    append(store + "/" + root.hashedName(), root.pem());
  }
  if (how == Store::kBoth || how == Store::kBundleOnly || how == Store::kAppended) {
    append(store + "/" + bundle, root.pem());
  }
  return store;
}

// Runs `args` with /etc/ssl/certs replaced by `store` for that process.
ProcessResult withStore(const std::string& store, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--mount", "/bin/sh", "-c",
                                  "mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"", store};
  all.insert(all.end(), args.begin(), args.end());
  auto child = Process::spawn("/usr/bin/unshare", all);
  if (!child) {
    return {};
  }
  return child->finish(20s);
}

// curl's verdict on the gateway at `port`: its exit status (0, or 60 for a peer it does not
// trust). `env` holds assignments for its environment.
ProcessResult curlVerdict(const std::string& store, int port,
                          const std::vector<std::string>& env = {}) {
  std::vector<std::string> args = {"/usr/bin/env", "-u", "CURL_CA_BUNDLE"};
  args.insert(args.end(), env.begin(), env.end());
  args.insert(args.end(), {"curl", "-sS", "-o", "/dev/null", "-H",
                           "Authorization: Bearer " + std::string(TestGateway::kKey),
                           "https://localhost:" + std::to_string(port) + "/v1/me"});
  if (!store.empty()) {
    return withStore(store, args);
  }
  auto child = Process::spawn(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
  return child ? child->finish(20s) : ProcessResult{};
}

// `lvg me` against https://localhost with /etc/ssl/certs replaced by `store` for that process.
ProcessResult meWithStore(const std::string& store, const std::string& config) {
  return withStore(store, {LVG_BINARY, "--config", config, "me"});
}

bool canUnshare() {
  auto probe = Process::spawn("/usr/bin/unshare", {"--mount", "true"});
  return probe && probe->finish(10s).status == 0;
}

struct Served {
  std::string chain;
  std::string key;
};

Served serve(const TempDir& dir, const std::string& name, const Certificate& leaf,
             const Certificate* intermediate) {
  Served s{dir.file(name + ".chain.pem"), dir.file(name + ".key.pem")};
  append(s.chain, leaf.pem() + (intermediate != nullptr ? intermediate->pem() : ""));
  append(s.key, leaf.keyPem());
  return s;
}

// The verdicts of the system's trust store for a private root added the documented way, and for
// the usual faults of a certificate; and the same root reached through a hashed directory alone
// or a bundle alone.
TEST(TrustStoreTest, VerificationMatrixThroughTheSystemStore) {
  if (!canUnshare()) {
    GTEST_SKIP() << "no private mount namespace here (needs root)";
  }
  TempDir dir;
  const Certificate root = Certificate::root("lvg test root");
  const Certificate inter = Certificate::intermediate("lvg test intermediate", root);
  const Certificate stranger = Certificate::root("lvg untrusted root");
  const std::vector<std::string> local = {"DNS:localhost", "IP:127.0.0.1"};
  const Certificate good = Certificate::server(local, inter);
  const Certificate otherName = Certificate::server({"DNS:other.example"}, inter);
  const Certificate expired = Certificate::server(local, inter, -7200, -3600);
  const Certificate foreign = Certificate::server(local, stranger);

  struct Case {
    const char* name;
    const Certificate& leaf;
    bool sendIntermediate;
    Store store;
    int status;
  } cases[] = {
      {"trusted", good, true, Store::kBoth, 0},
      {"untrusted root", foreign, false, Store::kBoth, 1},
      {"wrong name", otherName, true, Store::kBoth, 1},
      {"expired", expired, true, Store::kBoth, 1},
      {"missing intermediate", good, false, Store::kBoth, 1},
      // Verification needs nothing but the hashed directory...
      {"hashed directory, no bundle", good, true, Store::kHashedOnly, 0},
      // ...and where the directory is not hashed, the bundle still serves.
      {"bundle, directory not hashed", good, true, Store::kBundleOnly, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    Served s =
        serve(caseDir, "s" + std::to_string(n++), c.leaf, c.sendIntermediate ? &inter : nullptr);
    TestGateway gw(s.chain, s.key);
    gw.on("GET", "/v1/me", Reply::data(R"({"id":"u1"})"));
    const std::string config =
        caseDir.write("c.json", R"({"url":"https://localhost:)" + std::to_string(gw.port()) +
                                    R"(","key":")" + std::string(TestGateway::kKey) + R"("})");
    ProcessResult r = meWithStore(makeStore(caseDir, root, c.store), config);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, "{\n  \"id\": \"u1\"\n}\n");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("lvg: 网络请求失败: ", 0), 0u) << r.err;
      // Refused at the handshake: the key never left.
      EXPECT_EQ(gw.requestCount(), 0u);
    }
  }
}

const std::string kNoIssuer =
    "lvg: 网络请求失败: SSL certificate problem: unable to get local issuer certificate（信任库中没"
    "有签发该证书的 CA；私有 CA 可放入 /usr/local/share/ca-certificates/ 后运行 "
    "update-ca-certificates，或用 SSL_CERT_FILE 指定含该 CA 的证书文件）\n";

// The verdicts of curl on the same store: a private root added the documented way (hashed and
// in the bundle), appended to the bundle only, and not added at all. The hashed directory is
// tried first; a second handshake, only where it found no issuer, checks the whole store
// before any request byte leaves.
TEST(TrustStoreTest, SameVerdictsAsCurl) {
  if (!canUnshare()) {
    GTEST_SKIP() << "no private mount namespace here (needs root)";
  }
  const Certificate root = Certificate::root("lvg test root");
  const Certificate inter = Certificate::intermediate("lvg test intermediate", root);
  const Certificate good = Certificate::server({"DNS:localhost", "IP:127.0.0.1"}, inter);
  struct Case {
    const char* name;
    Store store;
    int status;
    size_t handshakes;
    std::string err;
  } cases[] = {
      {"hashed and in the bundle", Store::kBoth, 0, 1, ""},
      {"appended to the bundle only", Store::kAppended, 0, 2, ""},
      {"absent", Store::kAbsent, 1, 2, kNoIssuer},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    Served s = serve(caseDir, "s" + std::to_string(n++), good, &inter);
    TestGateway gw(s.chain, s.key);
    gw.on("GET", "/v1/me", Reply::data(R"({"id":"u1"})"));
    const std::string config =
        caseDir.write("c.json", R"({"url":"https://localhost:)" + std::to_string(gw.port()) +
                                    R"(","key":")" + std::string(TestGateway::kKey) + R"("})");
    const std::string store = makeStore(caseDir, root, c.store);
    ProcessResult r = meWithStore(store, config);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.status == 0 ? "{\n  \"id\": \"u1\"\n}\n" : "");
    EXPECT_EQ(gw.requestCount(), c.status == 0 ? 1u : 0u);
    EXPECT_EQ(gw.connections(), c.handshakes);

    ProcessResult curl = curlVerdict(store, gw.port());
    EXPECT_EQ(curl.status, c.status == 0 ? 0 : 60) << curl.err;
  }
}

// A user without root trusts a private CA through OpenSSL's own variables: SSL_CERT_FILE names a
// bundle, SSL_CERT_DIR a hashed directory, each in place of the system's one. The system store
// here lacks the test root; curl takes the same variables the same way.
TEST(TrustStoreTest, TrustStoreFromTheEnvironment) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "curl is not installed here: no verdict to compare with";
  }
  TempDir dir;
  const Certificate root = Certificate::root("lvg test root");
  const Certificate stranger = Certificate::root("lvg untrusted root");
  const Certificate inter = Certificate::intermediate("lvg test intermediate", root);
  const Certificate good = Certificate::server({"DNS:localhost", "IP:127.0.0.1"}, inter);
  const std::string bundle = dir.file("mine.pem");
  append(bundle, root.pem());
  const std::string otherBundle = dir.file("other.pem");
  append(otherBundle, stranger.pem());
  const std::string hashed = dir.file("hashed");
  fs::create_directory(hashed);
  append(hashed + "/" + root.hashedName(), root.pem());
  const std::string otherHashed = dir.file("other-hashed");
  fs::create_directory(otherHashed);
  append(otherHashed + "/" + stranger.hashedName(), stranger.pem());

  struct Case {
    std::vector<std::string> env;
    int status;
  } cases[] = {
      {{}, 1},
      {{"SSL_CERT_FILE=" + bundle}, 0},
      {{"SSL_CERT_DIR=" + hashed}, 0},
      {{"SSL_CERT_FILE=" + otherBundle, "SSL_CERT_DIR=" + otherHashed}, 1},
      {{"SSL_CERT_FILE=" + otherBundle, "SSL_CERT_DIR=" + hashed}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& e : c.env) {
      trace += e + " ";
    }
    SCOPED_TRACE(trace);
    TempDir caseDir;
    Served s = serve(caseDir, "s" + std::to_string(n++), good, &inter);
    TestGateway gw(s.chain, s.key);
    gw.on("GET", "/v1/me", Reply::data(R"({"id":"u1"})"));
    const std::string config =
        caseDir.write("c.json", R"({"url":"https://localhost:)" + std::to_string(gw.port()) +
                                    R"(","key":")" + std::string(TestGateway::kKey) + R"("})");
    std::vector<std::string> args = {"-u", "SSL_CERT_FILE", "-u", "SSL_CERT_DIR"};
    args.insert(args.end(), c.env.begin(), c.env.end());
    args.insert(args.end(), {LVG_BINARY, "--config", config, "me"});
    auto child = Process::spawn("/usr/bin/env", args);
    ASSERT_TRUE(child);
    ProcessResult r = child->finish(20s);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.status == 0 ? "" : kNoIssuer);
    EXPECT_EQ(gw.requestCount(), c.status == 0 ? 1u : 0u);

    std::vector<std::string> curlEnv = {"-u", "SSL_CERT_FILE", "-u", "SSL_CERT_DIR"};
    curlEnv.insert(curlEnv.end(), c.env.begin(), c.env.end());
    ProcessResult curl = curlVerdict("", gw.port(), curlEnv);
    EXPECT_EQ(curl.status, c.status == 0 ? 0 : 60) << curl.err;
  }
}

// The number of times `needle` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// A request that reached the gateway is never sent again. The second handshake, against the
// whole store, is only for a first one that found no issuer in the hashed directory; a
// connection that drops after the request went out is a failure of that request (a cancel or a
// quote sent twice would be two). The gateway is trusted through SSL_CERT_DIR, a hashed
// directory, so that the first handshake is the one that looks in it alone, and plain http goes
// the same way.
TEST(TrustStoreTest, ARequestWhoseConnectionDropsIsSentOnce) {
  TempDir dir;
  const Certificate root = Certificate::root("lvg test root");
  const Certificate inter = Certificate::intermediate("lvg test intermediate", root);
  const Certificate good = Certificate::server({"DNS:localhost", "IP:127.0.0.1"}, inter);
  const std::string hashed = dir.file("hashed");
  fs::create_directory(hashed);
  append(hashed + "/" + root.hashedName(), root.pem());
  const Served s = serve(dir, "s", good, &inter);
  const std::string prompt = dir.write("prompt.txt", "a lighthouse at dusk");

  struct Case {
    std::vector<std::string> args;
    std::string request;  // its request line, up to the version
  };
  const Case cases[] = {
      {{"cancel", "T1"}, "POST /v1/tasks/T1/cancel "},
      {{"quote", "--model", "m1", "--prompt-file", prompt}, "POST /v1/quotes "},
  };
  for (bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tls ? "https " : "http ") + c.request);
      // Reads the request, answers nothing, and closes the connection.
      RecordingServer gw("", tls ? std::optional<TlsIdentity>({s.chain, s.key}) : std::nullopt);
      const std::string config = dir.write("c.json", R"({"url":")" + gw.url() + R"(","key":")" +
                                                         std::string(TestGateway::kKey) + R"("})");
      std::vector<std::string> args = {"-u",       "SSL_CERT_FILE", "SSL_CERT_DIR=" + hashed,
                                       LVG_BINARY, "--config",      config};
      args.insert(args.end(), c.args.begin(), c.args.end());
      auto child = Process::spawn("/usr/bin/env", args);
      ASSERT_TRUE(child);
      ProcessResult r = child->finish(20s);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("lvg: 网络请求失败: ", 0), 0u) << r.err;
      EXPECT_EQ(occurrences(gw.received(), c.request), 1u) << gw.received();
      EXPECT_EQ(gw.connections(), 1u);
    }
  }
}

}  // namespace
}  // namespace lvg::testing
