// HTTPS gateways checked against the system's trust store, as users run it: the real binary in a
// private mount namespace whose /etc/ssl/certs holds a test root beside the system's roots.
#include "gateway/trust_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/pki.h"
#include "support/process.h"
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
    fs::copy(entry.path(), store + "/" + name, fs::copy_options::copy_symlinks);
  }
  if (how != Store::kBundleOnly) {
    append(store + "/" + root.hashedName(), root.pem());
  }
  if (how != Store::kHashedOnly) {
    append(store + "/" + bundle, root.pem());
  }
  return store;
}

// `lvg me` against https://localhost with /etc/ssl/certs replaced by `store` for that process.
ProcessResult meWithStore(const std::string& store, const std::string& config) {
  auto child =
      Process::spawn("/usr/bin/unshare", {"--mount", "/bin/sh", "-c",
                                          "mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"",
                                          store, LVG_BINARY, "--config", config, "me"});
  if (!child) {
    return {};
  }
  return child->finish(20s);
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

}  // namespace
}  // namespace lvg::testing
