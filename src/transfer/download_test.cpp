/*
 * Tests drive the `lvg download` command end to end against a recording test gateway, and call
 * resolveFileURL and publishNoClobber directly. The DownloadTest fixture gives each test a fresh
 * temporary directory, a gateway with a config file that points at it, and an output directory
 * with a target name containing "&". A typical case registers the link reply with serveLink and a
 * GET reply for the content path, runs download, and then checks the exit status, the exact stderr
 * text, the printed receipt and the requests the gateway recorded. Most cases also check that
 * strayFiles is empty, which shows that no temporary file outlived a failure.
 */
#include "transfer/download.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/process.h"
#include "support/runner.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"
#include "util/escape.h"
#include "util/fs.h"

namespace lvg::transfer {
namespace {

using testing::readFile;
using testing::Reply;
using testing::RunResult;
using testing::TempDir;
using testing::TestGateway;

// Ten bytes, matching the size "10" that goodDoc declares, so any body of another length fails the
// byte count.
constexpr const char* kContent = "0123456789";
constexpr const char* kLinkPath = "/v1/files/A1/content";

// One-shot OpenSSL digest: md has room for the largest digest, and n receives SHA-256's 32 bytes,
// so the result is 64 lowercase hex characters.
std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return util::hexLower(md, n);
}

// A download-link document; `size` is raw JSON.
std::string linkDoc(std::string_view url, std::string_view id, std::string_view sha,
                    std::string_view size) {
  // Plain concatenation with no escaping: callers pass text that is already valid inside JSON
  // strings (see the "\\t" case below). `size` is spliced in raw, so cases can send a string, a
  // fraction or an out-of-range number.
  return std::string(R"({"url":")") + std::string(url) + R"(","artifact":{"id":")" +
         std::string(id) + R"(","sha256":")" + std::string(sha) + R"(","size":)" +
         std::string(size) + "}}";
}

// A consistent document: id A1, the digest of kContent and size 10, with the link defaulting to
// the path the GET handlers serve.
std::string goodDoc(std::string_view url = kLinkPath) {
  return linkDoc(url, "A1", sha256Hex(kContent), "10");
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(outDir); }

  // Only the A1 link route is set up, so every fixture download asks for A1.
  void serveLink(const std::string& doc) {
    gw.on("POST", "/v1/files/A1/download-link", Reply::data(doc));
  }

  // Runs the command in-process with the fixture config, empty stdin and the gateway's transport,
  // and captures the status, stdout and stderr.
  RunResult download(const std::string& target, const std::string& id = "A1") {
    return testing::runLvg({"--config", cfg, "download", id, "--output", target}, "",
                           gw.transport());
  }

  // Names in the output directory other than `keep`.
  std::vector<std::string> strayFiles(const std::string& keep = "") const {
    // Any name other than `keep` is a leftover, such as a temporary file that was never removed.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(outDir)) {
      std::string name = e.path().filename().string();
      if (name != keep) {
        names.push_back(name);
      }
    }
    return names;
  }

  TempDir dir;
  TestGateway gw;
  // Members initialise in declaration order, so dir and gw already exist when the config is
  // written.
  std::string cfg = gw.writeConfig(dir.path());
  std::string outDir = dir.file("out");
  std::string target = outDir + "/art&1.bin";
};

TEST_F(DownloadTest, VerifiesAndPublishesWithReceipt) {
  // The link carries a query that the GET must send unchanged; the GET handler is keyed on the
  // path alone.
  serveLink(goodDoc(std::string(kLinkPath) + "?sig=1&exp=2"));
  gw.on("GET", kLinkPath, Reply::json(kContent));

  RunResult r = download(target);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string path = outDir + "/art\\u00261.bin";
  EXPECT_EQ(r.out, "{\n  \"id\": \"A1\",\n  \"size\": 10,\n  \"sha256\": \"" + sha256Hex(kContent) +
                       "\",\n  \"path\": \"" + path + "\"\n}\n");
  EXPECT_EQ(readFile(target), kContent);
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  // The file is published with mode 0600 and exactly one link, so the temporary name was removed
  // after the hard link.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_TRUE(strayFiles("art&1.bin").empty());

  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/files/A1/download-link");
  EXPECT_EQ(reqs[0].body, "{}");
  // The link POST carries the bearer key, with an empty JSON body.
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + std::string(TestGateway::kKey));
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/v1/files/A1/content?sig=1&exp=2");
  // The content GET is sent without the user key and without a Content-Type.
  EXPECT_FALSE(reqs[1].hasHeader("Authorization"));
  EXPECT_FALSE(reqs[1].hasHeader("Content-Type"));
}

TEST_F(DownloadTest, RelativeTargetStaysRelativeAndOptionMayComeFirst) {
  serveLink(goodDoc());
  gw.on("GET", kLinkPath, Reply::json(kContent));
  auto old = std::filesystem::current_path();
  // Running from outDir makes "rel.bin" resolve there; the receipt must echo the relative name,
  // not an absolute path.
  std::filesystem::current_path(outDir);
  RunResult r = testing::runLvg({"--config", cfg, "download", "--output", "rel.bin", "A1"}, "",
                                gw.transport());
  // Restored right after the run so later tests resolve paths from the usual working directory.
  std::filesystem::current_path(old);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"path\": \"rel.bin\"\n"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(outDir + "/rel.bin"), kContent);
  EXPECT_TRUE(strayFiles("rel.bin").empty());
}

// Usage errors exit with status 2 and print nothing on stdout. An id or output that is only
// whitespace (a tab, or the ideographic space U+3000) counts as missing.
TEST_F(DownloadTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "用法：lvg download <作品ID> --output <目标文件>"},
      {{"--output", "x"}, "用法：lvg download <作品ID> --output <目标文件>"},
      {{"A1", "B1", "--output", "x"}, "用法：lvg download <作品ID> --output <目标文件>"},
      {{" \t", "--output", "x"}, "用法：lvg download <作品ID> --output <目标文件>"},
      {{"A1"}, "--output 为必填参数"},
      {{"A1", "--output", "\u3000"}, "--output 为必填参数"},
      {{"A1", "--output"}, "flag needs an argument: -output"},
  };
  for (const Case& c : cases) {
    // The config path does not exist, so reaching configuration loading would produce a different
    // error; these cases must fail first.
    std::vector<std::string> args{"--config", dir.file("missing.json"), "download"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = testing::runLvg(args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, "lvg 参数错误: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// A regular file, a directory and a dangling symlink all count as taken. The symlink is not
// followed to its missing target.
TEST_F(DownloadTest, ExistingTargetRefusedBeforeAnyRequest) {
  serveLink(goodDoc());
  gw.on("GET", kLinkPath, Reply::json(kContent));
  std::string existing = outDir + "/file.bin";
  { std::ofstream(existing) << "mine"; }
  std::string subdir = outDir + "/sub";
  std::filesystem::create_directory(subdir);
  std::string dangling = outDir + "/dangling";
  ASSERT_EQ(::symlink("nowhere", dangling.c_str()), 0);

  for (const std::string& t : {existing, subdir, dangling}) {
    RunResult r = download(t);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lvg: 目标文件 " + t + " 已存在，拒绝覆盖\n");
    EXPECT_EQ(r.out, "");
  }
  // The refusal comes before the link POST, so the gateway saw nothing and the existing file keeps
  // its content.
  EXPECT_EQ(gw.requestCount(), 0u);
  EXPECT_EQ(readFile(existing), "mine");

  // The configuration is read before the target is looked at.
  std::string noConfig = dir.file("missing.json");
  // With both problems present, the missing config is reported, not the existing target.
  RunResult r = testing::runLvg({"--config", noConfig, "download", "A1", "--output", existing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lvg: 无法访问配置文件 " + noConfig + "（不存在或不可读）\n");
}

// A metadata or link problem stops before the GET and leaves nothing behind.
TEST_F(DownloadTest, RefusesBadMetadataAndLinks) {
  std::string sha = sha256Hex(kContent);
  // The cases cover a size that is a string, a fraction, 0, negative, one byte over 100 MiB or
  // INT64_MIN; an id that differs by case or surrounding spaces; a digest that is short, long or
  // not hex; and links that are absolute, scheme-relative, outside /v1/files/, contain "..", even
  // escaped, or carry a fragment.
  struct Case {
    std::string doc;
    std::string err;
  } cases[] = {
      {R"(["not","an","object"])", "下载链接响应格式无效"},
      {linkDoc(kLinkPath, "A1", sha, R"("10")"), "下载链接响应格式无效"},
      {linkDoc(kLinkPath, "A1", sha, "1.5"), "下载链接响应格式无效"},
      {R"({"url":7})", "下载链接响应格式无效"},
      {R"({"url":"/v1/files/A1/content","artifact":"A1"})", "下载链接响应格式无效"},
      {"null", "下载链接响应缺少与请求一致的作品信息"},
      {linkDoc("", "A1", sha, "10"), "下载链接响应缺少与请求一致的作品信息"},
      {linkDoc(kLinkPath, "a1", sha, "10"), "下载链接响应缺少与请求一致的作品信息"},
      {linkDoc(kLinkPath, " A1", sha, "10"), "下载链接响应缺少与请求一致的作品信息"},
      {linkDoc(kLinkPath, "A1 ", sha, "10"), "下载链接响应缺少与请求一致的作品信息"},
      {linkDoc(kLinkPath, "A1", sha.substr(1), "10"), "作品元数据缺少有效的 SHA256"},
      {linkDoc(kLinkPath, "A1", sha + "0", "10"), "作品元数据缺少有效的 SHA256"},
      {linkDoc(kLinkPath, "A1", "g" + sha.substr(1), "10"), "作品元数据缺少有效的 SHA256"},
      {linkDoc(kLinkPath, "A1", sha, "0"), "作品大小超出 1..100MiB 的允许范围"},
      {linkDoc(kLinkPath, "A1", sha, "-1"), "作品大小超出 1..100MiB 的允许范围"},
      {linkDoc(kLinkPath, "A1", sha, "104857601"), "作品大小超出 1..100MiB 的允许范围"},
      {linkDoc(kLinkPath, "A1", sha, "-9223372036854775808"), "作品大小超出 1..100MiB 的允许范围"},
      {goodDoc("/v1/files/x y"), "下载链接无法解析"},
      {goodDoc(gw.url() + "/v1/files/x"), "下载链接必须是相对地址"},
      {goodDoc("//127.0.0.1/v1/files/x"), "下载链接必须是相对地址"},
      {goodDoc("v1/files/x"), "下载链接必须指向同源的 /v1/files/ 路径"},
      {goodDoc("/v1/filesx"), "下载链接必须指向同源的 /v1/files/ 路径"},
      {goodDoc("///v1/files/x"), "下载链接必须指向同源的 /v1/files/ 路径"},
      {goodDoc("//:8080/v1/files/x"), "下载链接必须是相对地址"},
      {goodDoc("/v1/files"), "下载链接必须指向同源的 /v1/files/ 路径"},
      {goodDoc("/v1/%66iles/a..b"), "下载链接路径非法"},
      {goodDoc("/v1/files/a..b"), "下载链接路径非法"},
      {goodDoc("/v1/files/%2e%2e/x"), "下载链接路径非法"},
      {goodDoc("/v1/files/x#p"), "下载链接路径非法"},
  };
  // Every case replaces the link reply and reuses the same target, which is never created.
  for (const Case& c : cases) {
    serveLink(c.doc);
    RunResult r = download(target);
    EXPECT_EQ(r.status, 1) << c.doc;
    EXPECT_EQ(r.err, "lvg: " + c.err + "\n") << c.doc;
    EXPECT_EQ(r.out, "");
  }
  // Only POSTs were recorded, so no bad document led to a content GET.
  for (const auto& req : gw.requests()) {
    EXPECT_EQ(req.method, "POST") << req.target;
  }
  EXPECT_TRUE(strayFiles().empty());
}

// Accepted variants of the metadata and of the link, and where the GET goes.
TEST_F(DownloadTest, AcceptsLenientDigestNamesAndLinkForms) {
  std::string sha = sha256Hex(kContent);
  std::string upper;
  for (char c : sha) {
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  struct Case {
    std::string doc;
    std::string sentTarget;
  } cases[] = {
      {linkDoc("/v1/files/A1/content", "A1", " \\t" + upper + "\\n ", "10"),
       "/v1/files/A1/content"},
      {R"({"URL":"/v1/files/A1/content","extra":[1,{}],"Artifact":{"ID":"A1","Sha256":")" + sha +
           R"(","SIZE":10,"name":"x"}})",
       "/v1/files/A1/content"},
      {goodDoc("/v1/files/A1/content?"),
       TestGateway::keepsBareQuery() ? "/v1/files/A1/content?" : "/v1/files/A1/content"},
      {goodDoc("/v1/files/A1/content#"), "/v1/files/A1/content"},
      {goodDoc("/v1/files/%41%31/c%2Fd?q=%20a+b"), "/v1/files/%41%31/c%2Fd?q=%20a+b"},
      // Escaped slashes before the prefix: the decoded path goes to the gateway, never an
      // authority made of the link's text.
      {goodDoc("%2Fv1%2Ffiles%2F@127.0.0.1/x"), "/v1/files/@127.0.0.1/x"},
      {goodDoc("%2Fv1/files/x?sig=1"), "/v1/files/x?sig=1"},
  };
  // A wildcard handler, because each case sends the GET to a different path.
  gw.on("GET", "/v1/files/*", Reply::json(kContent));
  int n = 0;
  for (const Case& c : cases) {
    serveLink(c.doc);
    // A fresh target per case, since an existing one would be refused.
    std::string t = outDir + "/ok" + std::to_string(n++);
    RunResult r = download(t);
    EXPECT_EQ(r.status, 0) << c.doc << "\n" << r.err;
    EXPECT_NE(r.out.find("\"sha256\": \"" + sha + "\""), std::string::npos) << r.out;
    EXPECT_EQ(gw.lastRequest().method, "GET");
    EXPECT_EQ(gw.lastRequest().target, c.sentTarget);
    EXPECT_FALSE(gw.lastRequest().hasHeader("Authorization"));
    EXPECT_EQ(readFile(t), kContent);
  }
}

// The resolved URL takes scheme, host and port from the configured origin only; the link gives
// the path (its own escaping where that is valid and begins with "/") and the raw query.
TEST(ResolveFileURLTest, LinkLandsOnTheConfiguredOrigin) {
  struct Case {
    std::string link;
    std::string path;  // what follows the origin
  } cases[] = {
      {"/v1/files/A1/content?sig=1&exp=2", "/v1/files/A1/content?sig=1&exp=2"},
      {"/v1/files/A1?", "/v1/files/A1?"},
      {"/v1/files/", "/v1/files/"},
      {"/v1/files/./a//b", "/v1/files/./a//b"},
      {"/v1/files/%41%31/c%2Fd", "/v1/files/%41%31/c%2Fd"},
      {"%2Fv1%2Ffiles%2F@127.0.0.1/x", "/v1/files/@127.0.0.1/x"},
      {"%2Fv1%2Ffiles/x%2F@evil:9?a", "/v1/files/x/@evil:9?a"},
      {"%2Fv1/files/x?sig=1", "/v1/files/x?sig=1"},
      {"%2fv1%2Ffiles%2Fa%20b%3F%23", "/v1/files/a%20b%3F%23"},
  };
  // Three origins, including an IPv6 literal with brackets and explicit ports, which must appear
  // verbatim in front of each path.
  for (const std::string origin :
       {"https://gateway.example.com:8443", "http://127.0.0.1:8080", "http://[::1]:9000"}) {
    auto client = gateway::New(origin, TestGateway::kKey, nullptr);
    ASSERT_TRUE(client.ok()) << client.error().text();
    for (const Case& c : cases) {
      auto url = resolveFileURL(*client, c.link);
      ASSERT_TRUE(url.ok()) << c.link << ": " << url.error().text();
      EXPECT_EQ(*url, origin + c.path) << c.link;
    }
  }
}

TEST_F(DownloadTest, SizeBoundsAreInclusive) {
  // One byte: accepted.
  serveLink(linkDoc(kLinkPath, "A1", sha256Hex("z"), "1"));
  gw.on("GET", kLinkPath, Reply::json("z"));
  RunResult one = download(target);
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(readFile(target), "z");

  // Exactly 100 MiB passes the range check; the one-byte body then fails the count.
  serveLink(linkDoc(kLinkPath, "A1", sha256Hex("z"), "104857600"));
  RunResult max = download(outDir + "/max.bin");
  EXPECT_EQ(max.status, 1);
  EXPECT_EQ(max.err, "lvg: 下载字节数（1）与网关记录（104857600）不一致\n");
}

// Failures while fetching the body: nothing is published and no temporary file remains.
TEST_F(DownloadTest, BodyFailuresLeaveNothing) {
  struct Case {
    Reply reply;
    std::string err;
  } cases[] = {
      {Reply::json("012345678"), "lvg: 下载字节数（9）与网关记录（10）不一致\n"},
      {Reply::json("0123456789X"), "lvg: 下载字节数（11）与网关记录（10）不一致\n"},
      {[] {
         Reply r = Reply::json(kContent);
         // A 4 MiB chunked body: reading stops at Size + 1 = 11 bytes, so the error reports 11,
         // not the full length.
         r.fillBytes = 4 << 20;  // far longer: only Size + 1 bytes are taken
         return r.withChunked();
       }(),
       "lvg: 下载字节数（11）与网关记录（10）不一致\n"},
      {Reply::json("0123456780"), "lvg: 下载内容 SHA256 校验失败，已丢弃\n"},
      {Reply::error(404, "not_found", "gone"), "lvg: 网关错误（HTTP 404）：下载作品数据失败\n"},
      {Reply::redirect(302, "http://127.0.0.1:1/elsewhere"),
       "lvg: 下载作品数据失败: 网关返回了重定向，已被拒绝\n"},
  };
  serveLink(goodDoc());
  for (Case& c : cases) {
    gw.on("GET", kLinkPath, c.reply);
    RunResult r = download(target);
    // A gateway HTTP error exits with status 3. Count, digest and redirect failures exit with
    // status 1.
    EXPECT_EQ(r.status, c.reply.status == 404 ? 3 : 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(strayFiles().empty()) << c.err;
  }
}

TEST_F(DownloadTest, DroppedConnectionIsAnInterruption) {
  serveLink(goodDoc());
  // The connection closes after four bytes. This is reported as an interruption, not as a count
  // mismatch.
  gw.on("GET", kLinkPath, Reply::json(kContent).withCut(4));
  RunResult r = download(target);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("lvg: 下载中断: ", 0), 0u) << r.err;
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(DownloadTest, MissingTargetDirectoryFailsAtTheTemporaryFile) {
  serveLink(goodDoc());
  gw.on("GET", kLinkPath, Reply::json(kContent));
  RunResult r = download(outDir + "/missing/x.bin");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("lvg: 无法在目标目录创建临时文件: ", 0), 0u) << r.err;
  // Both requests were made: the temporary file beside the target is created only once a 2xx
  // response arrives, so a missing directory shows up then.
  EXPECT_EQ(gw.requestCount(), 2u);
}

TEST_F(DownloadTest, TargetCreatedDuringTheDownloadIsLeftAlone) {
  serveLink(goodDoc());
  // The target appears while the GET is served, after the up-front existence check, so only the
  // hard-link publish can catch it.
  gw.on("GET", kLinkPath, [this](const testing::RecordedRequest&) {
    std::ofstream(target) << "theirs";
    return Reply::json(kContent);
  });
  RunResult r = download(target);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lvg: 目标文件 " + target + " 已存在，拒绝覆盖\n");
  // The foreign file is untouched, and the temporary file is still removed.
  EXPECT_EQ(readFile(target), "theirs");
  EXPECT_TRUE(strayFiles("art&1.bin").empty());
}

TEST_F(DownloadTest, CancelDuringTheBodyRemovesTheTemporaryFile) {
  serveLink(goodDoc());
  gw.on("GET", kLinkPath, Reply::json(kContent).withPause(4, std::chrono::seconds(5)));
  util::Cancel cancel;
  // Cancelled in the middle of the body: once the gateway has sent the status, the headers and
  // four bytes and holds back the rest, and the client has taken the status (its temporary file,
  // made when a 2xx status arrives, exists).
  bool paused = false;
  // Written by the canceller thread, read here only after join.
  bool received = false;
  // The thread waits for the gateway's pause, then polls for up to five seconds for the temporary
  // file, and cancels in any case so the run cannot hang. The two flags then report whether the
  // cancel really came mid-body.
  std::thread canceller([&] {
    paused = gw.waitForPauses(1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!received && std::chrono::steady_clock::now() < deadline) {
      received = !strayFiles().empty();
      if (!received) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    cancel.cancel();
  });
  RunResult r = testing::runLvg({"--config", cfg, "download", "A1", "--output", target}, "",
                                gw.transport(), &cancel);
  canceller.join();
  EXPECT_TRUE(paused) << "the gateway never reached the pause";
  EXPECT_TRUE(received) << "the client never made its temporary file";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("lvg: 下载中断: ", 0), 0u) << r.err;
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(DownloadTest, InterruptedProcessLeavesNoTemporaryFile) {
  serveLink(goodDoc());
  gw.on("GET", kLinkPath, Reply::json(kContent).withPause(4, std::chrono::seconds(5)));
  auto child =
      testing::Process::spawn(LVG_BINARY, {"--config", cfg, "download", "A1", "--output", target});
  ASSERT_TRUE(child.has_value());
  // SIGINT is sent once the gateway has seen both the link POST and the content GET, while the
  // body is held back.
  testing::SignalPlan plan{SIGINT, [&] { return gw.requestCount() >= 2; },
                           std::chrono::milliseconds(200)};
  testing::ProcessResult r = child->finish(std::chrono::seconds(10), &plan);
  // The child exited on its own within ten seconds, cleaning up its temporary file, instead of
  // being killed.
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("lvg: 下载中断: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(strayFiles().empty());
}

TEST(PublishNoClobberTest, LinksOnlyToAFreeName) {
  TempDir dir;
  std::string tmp = dir.write(".lvg-download-1.tmp", "data");
  std::string taken = dir.write("taken", "old");
  auto refused = publishNoClobber(tmp, taken);
  ASSERT_FALSE(refused);
  // The refusal leaves both files in place, so the same temporary file can be published to a free
  // name next.
  EXPECT_EQ(refused.error().text(), "目标文件 " + taken + " 已存在，拒绝覆盖");
  EXPECT_EQ(readFile(taken), "old");

  std::string target = dir.file("new");
  ASSERT_TRUE(publishNoClobber(tmp, target));
  EXPECT_EQ(readFile(target), "data");
  // After a successful publish, only the target name remains.
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

TEST(PublishNoClobberTest, NoFallbackWhenAHardLinkIsImpossible) {
  // A link across file systems fails the way a file system without hard links does.
  TempDir dir;
  std::string tmp = dir.write(".lvg-download-2.tmp", "data");
  struct stat a {
  }, b{};
  // Skipped unless /dev/shm is on a different device from the temporary directory, because only
  // then does link() fail with EXDEV.
  if (::stat(dir.path().c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at hand";
  }
  std::string target = "/dev/shm/lvg-publish-test-" + std::to_string(::getpid());
  auto r = publishNoClobber(tmp, target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "无法安全发布到 " + target + "：创建硬链接失败（link " + tmp + " " +
                                  target + ": " + util::sysReason(EXDEV) +
                                  "）；为杜绝覆盖任何既有文件，"
                                  "未尝试其他发布方式，原文件未改动");
  // Nothing was copied to the target instead, and the temporary file is left for the caller.
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(std::filesystem::exists(tmp));
}

}  // namespace
}  // namespace lvg::transfer
