/*
 * Exercises the gateway client against an in-process test gateway that records each request it
 * receives and serves scripted replies. Each test builds a Client with New() (through mustNew in
 * the common case), drives Request(), do_() or send(), then checks what the gateway recorded
 * together with the exact text of any error. Two small doubles play the callbacks: RecordingSink
 * captures statuses and body bytes and can decline or cut off an answer, while PiecesSource feeds
 * a streamed body one piece per read and can fail at its end. The error texts are pinned verbatim,
 * so any change of wording in the client must be mirrored here.
 */
#include "gateway/client.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "config/address.h"
#include "support/test_gateway.h"

namespace lvg::gateway {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestGateway;
using Clock = std::chrono::steady_clock;

// A copy of the key the test gateway expects, so the Authorization header can be compared as
// "Bearer " + kKey.
const std::string kKey(TestGateway::kKey);

// Builds a client for the test gateway's URL with the shared key; a null transport keeps the
// system trust store, which the TLS test relies on to show that a handshake fails.
Client mustNew(const TestGateway& gw, const Transport* transport = nullptr) {
  Result<Client> c = New(gw.url(), kKey, transport);
  EXPECT_TRUE(c.ok()) << c.error().text();
  return std::move(c).value();
}

// Folds a result into one comparable string: the error text, or "ok: " followed by the value, so
// an unexpected success shows its payload in the assertion message.
std::string errorText(const Result<std::string>& r) {
  return r.ok() ? "ok: " + *r : r.error().text();
}

// Records what send() hands over.
class RecordingSink : public BodySink {
 public:
  // Every call is recorded, so tests can check that onStatus ran exactly once, or never after a
  // refused redirect; returning acceptBody = false makes send() skip the body.
  bool onStatus(int status) override {
    statuses.push_back(status);
    return acceptBody;
  }
  // The piece is appended before the check, so body may pass limit by one piece; the first false
  // return stops the transfer and send() reports errorText() in bodyError.
  bool write(const char* data, size_t len) override {
    body.append(data, len);
    return body.size() <= limit;
  }
  std::string errorText() const override { return "sink full"; }

  std::vector<int> statuses;
  std::string body;
  bool acceptBody = true;
  // SIZE_MAX means write() never refuses.
  size_t limit = SIZE_MAX;
};

// Hands out its pieces one per read, then fails when asked to.
class PiecesSource : public BodySource {
 public:
  PiecesSource(std::vector<std::string> pieces, bool failAtEnd)
      : pieces_(std::move(pieces)), failAtEnd_(failAtEnd) {}
  // One piece per call; after the last piece, 0 ends the body or -1 makes the request fail with
  // errorText() as its cause.
  ssize_t read(char* buf, size_t len) override {
    if (next_ == pieces_.size()) {
      return failAtEnd_ ? -1 : 0;
    }
    const std::string& p = pieces_[next_++];
    size_t n = std::min(len, p.size());
    std::copy_n(p.data(), n, buf);
    return static_cast<ssize_t>(n);
  }
  // This text becomes the cause after the client's network-failure prefix, as the second half of
  // the streamed-body test checks.
  std::string errorText() const override { return "读取素材失败"; }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  bool failAtEnd_;
};

// A fresh gateway and an uncancelled context for every test, so the cancellation test's
// ctx_.cancel() cannot reach any other test.
class ClientTest : public ::testing::Test {
 protected:
  TestGateway gw_;
  util::Cancel ctx_;
};

TEST_F(ClientTest, GetCarriesKeyAndJsonContentTypeButNoBody) {
  gw_.on("GET", "/v1/me", Reply::data(R"({"id":"u1"})"));
  Client c = mustNew(gw_);
  // No body: the request must carry neither Content-Length nor chunking, yet Request() still sends
  // the JSON Content-Type; an empty idempotency key sends no header.
  Result<std::string> r = c.Request(ctx_, "GET", "/v1/me", nullptr, "");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, R"({"id":"u1"})");

  RecordedRequest req = gw_.lastRequest();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/v1/me");
  EXPECT_EQ(req.header("Authorization"), "Bearer " + kKey);
  // Guards against the key header being added twice.
  EXPECT_EQ(req.headerCount("Authorization"), 1u);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_FALSE(req.hasHeader("Idempotency-Key"));
  EXPECT_FALSE(req.hasHeader("Expect"));
  EXPECT_FALSE(req.hasHeader("Content-Length"));
  EXPECT_FALSE(req.chunked());
  EXPECT_EQ(req.body, "");
}

TEST_F(ClientTest, PostSendsExactJsonAndIdempotencyKeyOnlyWhenGiven) {
  gw_.on("POST", "/v1/tasks", Reply::data(R"({"id":"t1"})"));
  Client c = mustNew(gw_);
  const std::string empty = "{}";
  // An empty and a non-empty key on the same client show that the header appears only for a
  // non-empty key and carries it verbatim.
  for (std::string_view key : {"", "submit-2024-01-01_a"}) {
    SCOPED_TRACE(std::string(key));
    Result<std::string> r = c.Request(ctx_, "POST", "/v1/tasks?x=1", &empty, key);
    ASSERT_TRUE(r.ok()) << r.error().text();
    RecordedRequest req = gw_.lastRequest();
    EXPECT_EQ(req.target, "/v1/tasks?x=1");
    EXPECT_EQ(req.body, "{}");
    // "{}" is 2 bytes: a fixed body goes with its exact length, not chunked.
    EXPECT_EQ(req.header("Content-Length"), "2");
    EXPECT_FALSE(req.chunked());
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.hasHeader("Idempotency-Key"), !key.empty());
    EXPECT_EQ(req.header("Idempotency-Key"), key);
  }
}

TEST_F(ClientTest, StreamedBodyGoesChunkedAndSourceFailureAbortsTheRequest) {
  gw_.on("POST", "/v1/uploads", Reply::data(R"({"id":"a1"})"));
  Client c = mustNew(gw_);
  PiecesSource good({"--b\r\n", "payload", "\r\n--b--\r\n"}, false);
  // A streamed body goes chunked, with no Content-Length and no Expect header, its pieces joined
  // in read order; the caller's content type passes through unchanged.
  Result<std::string> r = c.do_(ctx_, {.method = "POST",
                                       .target = "/v1/uploads",
                                       .contentType = "multipart/form-data; boundary=b",
                                       .streamedBody = &good,
                                       .deadline = 5s});
  ASSERT_TRUE(r.ok()) << r.error().text();
  RecordedRequest req = gw_.lastRequest();
  EXPECT_EQ(req.body, "--b\r\npayload\r\n--b--\r\n");
  EXPECT_TRUE(req.chunked());
  EXPECT_FALSE(req.hasHeader("Content-Length"));
  EXPECT_FALSE(req.hasHeader("Expect"));
  EXPECT_EQ(req.header("Content-Type"), "multipart/form-data; boundary=b");
  EXPECT_EQ(req.header("Authorization"), "Bearer " + kKey);

  // Two pieces then -1: the whole exchange fails with the source's text as the cause, instead of
  // returning the gateway's answer.
  PiecesSource bad({"--b\r\n", "partial"}, true);
  r = c.do_(ctx_, {.method = "POST",
                   .target = "/v1/uploads",
                   .contentType = "multipart/form-data; boundary=b",
                   .streamedBody = &bad,
                   .deadline = 5s});
  EXPECT_EQ(errorText(r), "网络请求失败: 读取素材失败");
}

TEST_F(ClientTest, SendWithoutKeyOrContentTypeReportsStatusBeforeBody) {
  gw_.on("GET", "/v1/files/a/content", Reply::text(200, "bytes", "application/octet-stream"));
  gw_.on("GET", "/empty", Reply::text(204, "", ""));
  gw_.on("GET", "/missing", Reply::error(404, "nf", "gone"));
  Client c = mustNew(gw_);

  RecordingSink sink;
  // send() takes an absolute URL; sendKey = false drops Authorization, the empty contentType drops
  // Content-Type, and the query reaches the gateway untouched.
  Result<SendResult> r = c.send(
      ctx_, {.target = gw_.url() + "/v1/files/a/content?sig=1", .sendKey = false, .deadline = 5s},
      sink);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->bodyError.has_value());
  EXPECT_EQ(sink.statuses, std::vector<int>{200});
  EXPECT_EQ(sink.body, "bytes");
  RecordedRequest req = gw_.lastRequest();
  EXPECT_EQ(req.target, "/v1/files/a/content?sig=1");
  EXPECT_FALSE(req.hasHeader("Authorization"));
  EXPECT_FALSE(req.hasHeader("Content-Type"));

  RecordingSink empty;
  // A 204 with an empty body still reports its status exactly once.
  r = c.send(ctx_, {.target = gw_.url() + "/empty", .sendKey = false, .deadline = 5s}, empty);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(empty.statuses, std::vector<int>{204});

  // A sink that declines the body still gets an ok result carrying the 404 and no bodyError:
  // declining is not a failure.
  RecordingSink declining;
  declining.acceptBody = false;
  r = c.send(ctx_, {.target = gw_.url() + "/missing", .sendKey = false, .deadline = 5s}, declining);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(r->bodyError.has_value());
  EXPECT_EQ(declining.body, "");
}

TEST_F(ClientTest, UnsendableRequestIsNotBuilt) {
  Client c = mustNew(gw_);
  RecordingSink sink;
  // A space in the URL makes send() fail before anything goes out, under the network-failure
  // prefix.
  Result<SendResult> r =
      c.send(ctx_, {.target = gw_.url() + "/v1/files/a b", .sendKey = false, .deadline = 5s}, sink);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("网络请求失败: ", 0), 0u) << r.error().text();
  // A CR LF in the idempotency key is refused with the build-failure text instead of turning into
  // an extra header; requestCount() of 0 shows neither call reached the gateway.
  EXPECT_EQ(errorText(c.Request(ctx_, "POST", "/v1/tasks", nullptr, "k\r\nX-Forged: 1")),
            "构造请求失败");
  EXPECT_EQ(gw_.requestCount(), 0u);
}

TEST_F(ClientTest, SinkAbortComesBackAsBodyError) {
  // A 300000-byte answer against a sink limit of 1000, so the sink aborts long before the end.
  gw_.on("GET", "/big", Reply::envelopeOfSize(300000));
  Client c = mustNew(gw_);
  RecordingSink sink;
  sink.limit = 1000;
  Result<SendResult> r =
      c.send(ctx_, {.target = gw_.url() + "/big", .sendKey = false, .deadline = 5s}, sink);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  // The headers had arrived, so the call succeeds with status 200 and the sink's abort comes back
  // only as bodyError.
  EXPECT_EQ(r->bodyError, std::optional<std::string>("sink full"));
  EXPECT_LT(sink.body.size(), 300000u);
}

TEST_F(ClientTest, RedirectsAreRefusedAndNeverFollowed) {
  TestGateway elsewhere;
  elsewhere.on("GET", "/v1/me", Reply::data("{}"));
  Client c = mustNew(gw_);
  // Every redirect status, 304 included, is refused by Request() and by send() alike, before
  // onStatus runs; elsewhere's request count of 0 proves the Location was never followed.
  for (int status : {301, 302, 303, 304, 307, 308}) {
    SCOPED_TRACE(status);
    gw_.on("GET", "/v1/me", Reply::redirect(status, elsewhere.url() + "/v1/me"));
    EXPECT_EQ(errorText(c.Request(ctx_, "GET", "/v1/me", nullptr, "")),
              "网关返回了重定向，已被拒绝");
    RecordingSink sink;
    Result<SendResult> r =
        c.send(ctx_, {.target = gw_.url() + "/v1/me", .sendKey = true, .deadline = 5s}, sink);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "网关返回了重定向，已被拒绝");
    EXPECT_TRUE(sink.statuses.empty());
    EXPECT_EQ(sink.body, "");
  }
  EXPECT_EQ(elsewhere.requestCount(), 0u);
}

TEST_F(ClientTest, AnswerSizeLimitComesBeforeTheStatus) {
  struct Case {
    int status;
    uint64_t size;
    bool chunked;
    bool accepted;
  };
  // The boundary sits at kMaxAnswerBytes: exactly 4194304 bytes pass, chunked or not, and one byte
  // more is refused. The limit is checked before the status, so an oversized 500 or 404 yields the
  // size error, not the gateway's error.
  const Case cases[] = {
      {200, kMaxAnswerBytes, false, true},      {200, kMaxAnswerBytes, true, true},
      {200, kMaxAnswerBytes + 1, false, false}, {200, kMaxAnswerBytes + 1, true, false},
      {500, kMaxAnswerBytes + 1, false, false}, {404, 3 * kMaxAnswerBytes, true, false},
  };
  Client c = mustNew(gw_);
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.status) + " " + std::to_string(k.size) +
                 (k.chunked ? " chunked" : ""));
    Reply reply = Reply::envelopeOfSize(k.size, k.status);
    reply.chunked = k.chunked;
    gw_.on("GET", "/v1/files", reply);
    Result<std::string> r = c.Request(ctx_, "GET", "/v1/files", nullptr, "");
    if (k.accepted) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      // The envelope adds 9 bytes, {"data": being 8 and } being 1, so a 4194304-byte answer yields
      // 4194295 bytes of data.
      EXPECT_EQ(r->size(), k.size - 9);  // without {"data": and }
      EXPECT_EQ(r->substr(0, 2), "\"x");
    } else {
      EXPECT_EQ(errorText(r), "网关响应超过大小限制");
    }
  }
}

TEST_F(ClientTest, BodyCutShortIsAReadFailure) {
  // The reply stops after 1000 of its 100000 bytes; the error must be the read-failure prefix
  // followed by a non-empty cause.
  gw_.on("GET", "/v1/ledger", Reply::envelopeOfSize(100000).withCut(1000));
  Client c = mustNew(gw_);
  std::string text = errorText(c.Request(ctx_, "GET", "/v1/ledger", nullptr, ""));
  EXPECT_EQ(text.rfind("读取响应失败: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("读取响应失败: ").size());
}

TEST_F(ClientTest, RefusedConnectionNamesNeitherMethodNorUrl) {
  std::string url;
  {
    TestGateway gone;
    url = gone.url();
  }
  Result<Client> c = New(url, kKey, nullptr);
  ASSERT_TRUE(c.ok()) << c.error().text();
  for (std::string_view method : {"GET", "POST"}) {
    std::string text = errorText(c->Request(ctx_, method, "/v1/me", nullptr, ""));
    EXPECT_EQ(text.rfind("网络请求失败: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("网络请求失败: ").size());
    // The error text must echo neither the method nor the URL.
    EXPECT_EQ(text.find(method), std::string::npos) << text;
    EXPECT_EQ(text.find(url), std::string::npos) << text;
  }
}

TEST_F(ClientTest, DeadlineCoversTheWaitAndTheBody) {
  // A 3 s stall before the headers and another during the body, against a 200 ms deadline: both
  // must end well under 1.5 s. A deadline before the headers gives the bare timeout text, one
  // during the body gives it after the read-failure prefix.
  gw_.on("GET", "/slow-headers", Reply::data("1").withDelay(3s));
  gw_.on("GET", "/slow-body", Reply::envelopeOfSize(1000).withPause(100, 3s));
  Client c = mustNew(gw_);
  struct Case {
    const char* path;
    const char* want;
  };
  for (const Case& k :
       {Case{"/slow-headers", "请求超时"}, Case{"/slow-body", "读取响应失败: 请求超时"}}) {
    SCOPED_TRACE(k.path);
    auto start = Clock::now();
    Result<std::string> r = c.do_(
        ctx_,
        {.method = "GET", .target = k.path, .contentType = "application/json", .deadline = 200ms});
    EXPECT_EQ(errorText(r), k.want);
    EXPECT_LT(Clock::now() - start, 1500ms);
  }
}

TEST_F(ClientTest, CancellationEndsAWaitingRequestAtOnce) {
  gw_.on("GET", "/v1/tasks/t1", Reply::data("{}").withDelay(3s));
  Client c = mustNew(gw_);
  // The canceller waits until the gateway holds the request, so the cancellation hits an exchange
  // already in flight rather than one not yet sent.
  std::thread canceller([&] {
    gw_.waitForRequests(1);
    ctx_.cancel();
  });
  auto start = Clock::now();
  Result<std::string> r = c.Request(ctx_, "GET", "/v1/tasks/t1", nullptr, "");
  auto elapsed = Clock::now() - start;
  canceller.join();
  EXPECT_EQ(errorText(r), "请求已取消");
  EXPECT_LT(elapsed, 1s);

  // Once cancelled, nothing more goes out.
  EXPECT_EQ(errorText(c.Request(ctx_, "GET", "/v1/tasks/t1", nullptr, "")), "请求已取消");
  // The second call on the cancelled context fails at once, and a count of 1 shows it never
  // reached the gateway.
  EXPECT_EQ(gw_.requestCount(), 1u);
}

TEST_F(ClientTest, RequestsShareOneConnection) {
  // Three replies served in order on one route; connections() of 1 shows that successive Request()
  // calls reuse one connection.
  gw_.onSequence("GET", "/v1/tasks/t1",
                 {Reply::data(R"({"state":"queued"})"), Reply::data(R"({"state":"running"})"),
                  Reply::data(R"({"state":"succeeded"})")});
  Client c = mustNew(gw_);
  std::string states;
  for (int i = 0; i < 3; ++i) {
    Result<std::string> r = c.Request(ctx_, "GET", "/v1/tasks/t1", nullptr, "");
    ASSERT_TRUE(r.ok()) << r.error().text();
    states += *r;
  }
  EXPECT_EQ(states, R"({"state":"queued"}{"state":"running"}{"state":"succeeded"})");
  EXPECT_EQ(gw_.connections(), 1u);
}

TEST(ClientTlsTest, TrustComesFromTheTransport) {
  TestGateway gw(TestGateway::Scheme::kHttps);
  gw.on("GET", "/v1/me", Reply::data(R"({"tls":true})"));
  util::Cancel ctx;

  // With the gateway's CA file the handshake succeeds and the key goes out. Without it the system
  // trust store rejects the gateway, the call fails under the network-failure prefix, and the
  // count stays at 1.
  Transport transport{gw.caFile()};
  Client trusting = mustNew(gw, &transport);
  Result<std::string> r = trusting.Request(ctx, "GET", "/v1/me", nullptr, "");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, R"({"tls":true})");
  EXPECT_EQ(gw.lastRequest().header("Authorization"), "Bearer " + kKey);

  Client plain = mustNew(gw);
  std::string text = errorText(plain.Request(ctx, "GET", "/v1/me", nullptr, ""));
  EXPECT_EQ(text.rfind("网络请求失败: ", 0), 0u) << text;
  EXPECT_EQ(gw.requestCount(), 1u);
}

TEST(ClientNewTest, ChecksAddressBeforeKeyAndKeepsTheOrigin) {
  const std::string badAddress = "ftp://gateway.example.com";
  const std::string badKey = "short";
  // Each bad input is first run through the config validators, so the test compares the exact
  // texts New() returns; with both inputs bad, the address error wins.
  Result<std::string> addressErr = config::normalizeGatewayURL(badAddress);
  util::Status keyErr = config::validateKey(badKey);
  ASSERT_FALSE(addressErr.ok());
  ASSERT_FALSE(keyErr.ok());

  Result<Client> both = New(badAddress, badKey, nullptr);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().text(), addressErr.error().text());
  Result<Client> key = New("https://gateway.example.com", badKey, nullptr);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text(), keyErr.error().text());

  // The trailing slash is normalised away: origin() matches normalizeGatewayURL(), and scheme()
  // and hostPort() split it, with an IPv6 host keeping its brackets.
  Result<std::string> origin = config::normalizeGatewayURL("http://127.0.0.1:8080/");
  ASSERT_TRUE(origin.ok());
  Result<Client> c = New("http://127.0.0.1:8080/", kKey, nullptr);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->origin(), *origin);
  EXPECT_EQ(c->scheme(), "http");
  EXPECT_EQ(c->hostPort(), "127.0.0.1:8080");

  Result<Client> v6 = New("https://[::1]:8443", kKey, nullptr);
  ASSERT_TRUE(v6.ok()) << v6.error().text();
  EXPECT_EQ(v6->scheme(), "https");
  EXPECT_EQ(v6->hostPort(), "[::1]:8443");
}

// Whatever the address rules accept builds a client; a host or port that the transport cannot
// use fails the request as a network failure, not the construction.
TEST(ClientNewTest, AcceptedAddressesThatCannotBeReachedFailAsTransport) {
  util::Cancel ctx;
  // Both ports pass the address rules but lie above 65535, the largest TCP port, so New() succeeds
  // and only the request fails, under the network-failure prefix.
  for (std::string address : {"https://h:65536", "https://h:99999999999"}) {
    SCOPED_TRACE(address);
    ASSERT_TRUE(config::normalizeGatewayURL(address).ok());
    Result<Client> c = New(address, kKey, nullptr);
    ASSERT_TRUE(c.ok()) << c.error().text();
    Result<std::string> r = c->Request(ctx, "GET", "/v1/me", nullptr, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().rfind("网络请求失败: ", 0), 0u) << r.error().text();
  }
}

}  // namespace
}  // namespace lvg::gateway
