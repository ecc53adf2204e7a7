// The loopback gateway itself: what later tests rely on when they assert recorded bytes.
#include "support/test_gateway.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace lvg::testing {
namespace {

TEST(TestGatewayTest, RecordsMultipartBodyRawAndRoutesByPath) {
  TestGateway gw;
  gw.on("POST", "/v1/uploads", Reply::data(R"({"id":"a1"})"));
  gw.on("GET", "/v1/tasks/*",
        [](const RecordedRequest& r) { return Reply::data("\"" + r.path.substr(10) + "\""); });
  httplib::Client c("127.0.0.1", gw.port());
  c.set_keep_alive(true);
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
      "Content-Type: image/png\r\n\r\n\x89PNG\r\n--XyZ--\r\n";
  auto up = c.Post("/v1/uploads", body, "multipart/form-data; boundary=XyZ");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);
  // Reply::data wraps its JSON in a {"data": ...} envelope, so the reply is {"data":{"id":"a1"}}.
  EXPECT_EQ(up->body, R"({"data":{"id":"a1"}})");
  auto task = c.Get("/v1/tasks/t%2F1?x=1");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->body, R"({"data":"t%2F1"})");
  // An unrouted path answers 404 but is still recorded, which is why three requests are counted
  // below.
  auto none = c.Get("/nowhere");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);

  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, body);
  // Header lookup ignores case, and the count of 1 shows the client sent Content-Type once.
  EXPECT_EQ(reqs[0].header("content-type"), "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(reqs[0].headerCount("Content-Type"), 1u);
  EXPECT_EQ(reqs[1].target, "/v1/tasks/t%2F1?x=1");
  EXPECT_EQ(reqs[1].query, "x=1");
  EXPECT_EQ(gw.connections(), 1u);  // keep-alive across the three requests
}

TEST(TestGatewayTest, StreamsGeneratedChunkedAndCutBodies) {
  TestGateway gw;
  // The size counts the whole envelope: 200000 bytes including the {"data":"…"} wrapper, padded
  // with 'x'.
  gw.on("GET", "/big", Reply::envelopeOfSize(200000).withChunked());
  gw.on("GET", "/cut", Reply::envelopeOfSize(1000).withCut(100));
  gw.onSequence("GET", "/seq", {Reply::data("1"), Reply::data("2")});
  httplib::Client c("127.0.0.1", gw.port());
  auto big = c.Get("/big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), 200000u);
  EXPECT_EQ(big->body.substr(0, 10), "{\"data\":\"x");
  EXPECT_EQ(big->body.substr(big->body.size() - 3), "x\"}");
  EXPECT_EQ(big->get_header_value("Transfer-Encoding"), "chunked");
  // The connection closes after 100 of the 1000 declared bytes, so the client reports failure
  // rather than a short body.
  EXPECT_FALSE(c.Get("/cut"));
  std::string seq;
  for (int i = 0; i < 3; ++i) {
    auto r = c.Get("/seq");
    ASSERT_TRUE(r);
    seq += r->body;
  }
  // Once the sequence runs out, its last reply repeats, so the third call also returns 2.
  EXPECT_EQ(seq, R"({"data":1}{"data":2}{"data":2})");
}

TEST(TestGatewayTest, WritesOwnerOnlyConfigAndServesTls) {
  TestGateway gw(TestGateway::Scheme::kHttps);
  gw.on("GET", "/v1/me", Reply::data("{}"));
  TempDir dir;
  std::string cfg = gw.writeConfig(dir.path());
  struct stat st {};
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  // Only the owner bits may be set, because the file holds the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(cfg), "{\n  \"url\": \"" + gw.url() + "\",\n  \"key\": \"" +
                               std::string(TestGateway::kKey) + "\"\n}\n");
  ASSERT_TRUE(gw.transport().has_value());

  // The client verifies the gateway's certificate against the gateway's own CA file instead of the
  // system store.
  httplib::SSLClient c("127.0.0.1", gw.port());
  c.set_ca_cert_path(gw.caFile().c_str());
  c.enable_server_certificate_verification(true);
  auto r = c.Get("/v1/me");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->body, R"({"data":{}})");
}

}  // namespace
}  // namespace lvg::testing
