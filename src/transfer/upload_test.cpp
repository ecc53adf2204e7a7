#include "transfer/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/recording_server.h"
#include "support/runner.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"
#include "util/fd.h"
#include "util/input_wait.h"
#include "util/scope_guard.h"

namespace lvg::transfer {
namespace {

using testing::Reply;
using testing::RunResult;
using testing::TempDir;
using testing::TestGateway;

// Creates a file of `size` zero bytes without writing them.
std::string sizedFile(const TempDir& dir, const std::string& name, off_t size) {
  std::string path = dir.write(name, "");
  EXPECT_EQ(::truncate(path.c_str(), size), 0);
  return path;
}

std::string expectedBody(const std::string& boundary, const std::string& filename,
                         const std::string& data) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" +
         boundary + "--\r\n";
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override { gw.on("POST", "/v1/uploads", Reply::data(R"({"id":"as_1"})")); }

  RunResult upload(const std::string& path) {
    return testing::runLvg({"--config", cfg, "upload", path}, "", gw.transport());
  }

  // The boundary announced in the last request's content type.
  std::string boundary() const {
    std::string ct = gw.lastRequest().header("Content-Type");
    std::smatch m;
    static const std::regex kForm("multipart/form-data; boundary=([0-9a-f]{60})");
    return std::regex_match(ct, m, kForm) ? m[1].str() : "bad content type: " + ct;
  }

  TempDir dir;
  TestGateway gw;
  std::string cfg = gw.writeConfig(dir.path());
};

TEST_F(UploadTest, StreamsOnePartWithEscapedName) {
  std::string data("PNG\0\r\n--\xff", 9);
  std::string path = dir.write("we\"ird\\\r\nname.png", data);

  RunResult r = upload(path);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"id\": \"as_1\"\n}\n");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(gw.requestCount(), 1u);
  testing::RecordedRequest req = gw.lastRequest();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/uploads");
  std::string b = boundary();
  EXPECT_EQ(req.body, expectedBody(b, "we\\\"ird\\\\%0D%0Aname.png", data));
  EXPECT_TRUE(req.chunked());
  EXPECT_FALSE(req.hasHeader("Content-Length"));
  EXPECT_FALSE(req.hasHeader("Idempotency-Key"));
  EXPECT_EQ(req.header("Authorization"), "Bearer " + std::string(TestGateway::kKey));

  // A fresh boundary for every upload.
  ASSERT_EQ(upload(path).status, 0);
  EXPECT_NE(boundary(), b);
}

TEST_F(UploadTest, SymlinkSendsTargetContentUnderItsOwnName) {
  dir.write("real.bin", "target bytes");
  std::filesystem::create_directory(dir.file("sub"));
  std::string link = dir.file("sub/shown.png");
  ASSERT_EQ(::symlink(dir.file("real.bin").c_str(), link.c_str()), 0);

  RunResult r = upload(link);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(gw.lastRequest().body, expectedBody(boundary(), "shown.png", "target bytes"));
}

TEST_F(UploadTest, LimitIsInclusiveAndCheckedBeforeSending) {
  std::string atLimit = sizedFile(dir, "limit.bin", kUploadLimit);
  RunResult ok = upload(atLimit);
  EXPECT_EQ(ok.status, 0) << ok.err;
  ASSERT_EQ(gw.requestCount(), 1u);
  EXPECT_EQ(gw.lastRequest().body,
            expectedBody(boundary(), "limit.bin", std::string(kUploadLimit, '\0')));

  std::string over = sizedFile(dir, "over.bin", kUploadLimit + 1);
  RunResult refused = upload(over);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "lvg: 文件超过 10MiB 上传限制\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(gw.requestCount(), 1u);
}

// A source whose stated size (a FIFO's is 0) hides more than the limit: the read is cut after
// limit + 1 bytes and the request fails without its closing delimiter.
TEST_F(UploadTest, ContentBeyondTheLimitAbortsTheRequest) {
  std::string fifo = dir.file("growing");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened read-write so that the upload never sees end of data before the writer is done.
  int fd = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::thread writer([fd] {
    std::string chunk(65536, 'a');
    size_t left = kUploadLimit + 2;
    while (left > 0) {
      ssize_t n = ::write(fd, chunk.data(), std::min(left, chunk.size()));
      if (n <= 0) {
        break;
      }
      left -= static_cast<size_t>(n);
    }
  });

  RunResult r = upload(fifo);
  writer.join();

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lvg: 网络请求失败: 文件内容超过 10MiB 上传限制\n");
  // Exactly one byte was left unread.
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  char rest[4];
  EXPECT_EQ(::read(fd, rest, sizeof rest), 1);
  ::close(fd);
}

// Opens a FIFO for writing once its reader is there, within `limit`; -1 when none came.
int openWhenRead(const std::string& fifo, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO || std::chrono::steady_clock::now() > end) {
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A FIFO whose writer comes only after the upload has opened it is waited for and streamed
// like a file: neither sent empty nor cut at a pause of its writer.
TEST_F(UploadTest, FifoIsStreamedOnceItsWriterComes) {
  std::string fifo = dir.file("later.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    int fd = openWhenRead(fifo, std::chrono::seconds(10));
    if (fd < 0) {
      return;
    }
    // Blocking from here on: the second piece follows once the first has been taken.
    ::fcntl(fd, F_SETFL, 0);
    for (std::string_view piece : {"first piece, ", "second piece"}) {
      [[maybe_unused]] ssize_t n = ::write(fd, piece.data(), piece.size());
    }
    ::close(fd);
  });

  RunResult r = upload(fifo);
  writer.join();

  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(gw.requestCount(), 1u);
  EXPECT_EQ(gw.lastRequest().body,
            expectedBody(boundary(), "later.png", "first piece, second piece"));
}

// A FIFO fed in short bursts: each burst is sent as soon as it is there, because the upload waits
// on the source's descriptor together with the transfer, not on a timer.
TEST_F(UploadTest, FifoFedInBurstsIsSentAsItArrives) {
  std::string fifo = dir.file("bursts.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  constexpr int kBursts = 8;
  const std::string piece(4096, 'b');
  std::thread writer([&] {
    int fd = openWhenRead(fifo, std::chrono::seconds(10));
    if (fd < 0) {
      return;
    }
    ::fcntl(fd, F_SETFL, 0);
    for (int i = 0; i < kBursts; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      [[maybe_unused]] ssize_t n = ::write(fd, piece.data(), piece.size());
      // The next burst follows only once this one was taken, so that the upload waits for
      // each one anew.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      int queued = 0;
      while (::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0 &&
             std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    ::close(fd);
  });

  const auto start = std::chrono::steady_clock::now();
  RunResult r = upload(fifo);
  const auto took = std::chrono::steady_clock::now() - start;
  writer.join();

  EXPECT_EQ(r.status, 0) << r.err;
  std::string all;
  for (int i = 0; i < kBursts; ++i) {
    all += piece;
  }
  EXPECT_EQ(gw.lastRequest().body, expectedBody(boundary(), "bursts.png", all));
  // The bursts take 0.4 s; an upload that noticed each one only at its one-second wake-up would
  // take about eight.
  EXPECT_LT(took, std::chrono::seconds(3));
}

// A source that stays silent, with or without a writer, meets the upload's deadline like any
// other wait of the exchange.
TEST_F(UploadTest, SilentSourceEndsAtTheDeadline) {
  auto client = gateway::New(gw.url(), TestGateway::kKey, nullptr);
  ASSERT_TRUE(client.ok()) << client.error().text();
  for (bool withWriter : {false, true}) {
    SCOPED_TRACE(withWriter ? "silent writer" : "no writer");
    std::string fifo = dir.file(withWriter ? "silent.png" : "alone.png");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int writer = withWriter ? ::open(fifo.c_str(), O_RDWR | O_CLOEXEC) : -1;
    util::Cancel ctx;
    auto r = uploadFile(*client, ctx, fifo, std::chrono::milliseconds(300));
    if (writer >= 0) {
      ::close(writer);
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "请求超时");
  }
}

// Waits (10 s at most) until what was written to `writer` has been taken by its reader.
void waitUntilTaken(int writer) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int queued = 1;
  while (::ioctl(writer, FIONREAD, &queued) == 0 && queued > 0 &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Where poll never reports the end of a FIFO once a read found it empty (macOS, emulated here),
// the upload still ends with the file once the writer leaves, not at the deadline.
TEST_F(UploadTest, FifoEndIsFoundWherePollNeverReportsIt) {
  util::InputWait::hideEndFromPollForTesting(true);
  util::ScopeGuard reset([] { util::InputWait::hideEndFromPollForTesting(false); });
  auto client = gateway::New(gw.url(), TestGateway::kKey, nullptr);
  ASSERT_TRUE(client.ok()) << client.error().text();
  std::string fifo = dir.file("ends.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    int fd = openWhenRead(fifo, std::chrono::seconds(10));
    if (fd < 0) {
      return;
    }
    [[maybe_unused]] ssize_t n = ::write(fd, "the only piece", 14);
    waitUntilTaken(fd);
    // The upload comes back for more and finds the FIFO empty before the writer leaves.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(fd);
  });
  util::Cancel ctx;
  auto r = uploadFile(*client, ctx, fifo, std::chrono::seconds(20));
  writer.join();
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(gw.requestCount(), 1u);
  EXPECT_EQ(gw.lastRequest().body, expectedBody(boundary(), "ends.png", "the only piece"));
}

// Where opening /dev/fd/N duplicates descriptor N (macOS, emulated here), O_NONBLOCK does not
// take and the source blocks: it is polled before every read, so that the cancellation ends an
// upload whose writer stays silent, and its mode, shared with whoever holds N, stays.
TEST_F(UploadTest, SourceThatBlocksIsPolledBeforeEveryRead) {
  util::InputWait::duplicateOnOpenForTesting(true);
  util::ScopeGuard reset([] { util::InputWait::duplicateOnOpenForTesting(false); });
  auto client = gateway::New(gw.url(), TestGateway::kKey, nullptr);
  ASSERT_TRUE(client.ok()) << client.error().text();
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "writer stays silent, then cancelled" : "writer leaves");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    util::Fd reader(fds[0]);
    const int writer = fds[1];
    ASSERT_EQ(::write(writer, "piece", 5), 5);
    util::Cancel ctx;
    std::atomic<bool> returned{false};
    bool blockedPastCancel = false;
    std::thread feeder([&] {
      waitUntilTaken(writer);
      if (silent) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ctx.cancel();
        // A read that blocked regardless would end only here, with the whole file.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!returned && std::chrono::steady_clock::now() < giveUp) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        blockedPastCancel = !returned;
      }
      ::close(writer);
    });
    const std::string path = "/dev/fd/" + std::to_string(reader.get());
    auto r = uploadFile(*client, ctx, path, std::chrono::seconds(30));
    returned = true;
    feeder.join();
    EXPECT_FALSE(blockedPastCancel) << "a read blocked past the cancellation";
    if (silent) {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error().text(), "请求已取消");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(gw.lastRequest().body,
                expectedBody(boundary(), std::to_string(reader.get()), "piece"));
    }
    EXPECT_EQ(::fcntl(reader.get(), F_GETFL) & O_NONBLOCK, 0);
  }
}

// A gateway may answer as soon as it has the headers (a key it refuses, a body too large), while
// the source, one that blocks (/dev/fd/N where opening duplicates N, as on macOS, emulated
// here), has nothing more to give and stays silent. The answer ends the upload at once: nothing
// waits for the source, which might stay silent up to the deadline.
TEST_F(UploadTest, EarlyAnswerEndsTheUploadOfASourceThatBlocks) {
  util::InputWait::duplicateOnOpenForTesting(true);
  util::ScopeGuard reset([] { util::InputWait::duplicateOnOpenForTesting(false); });
  auto answer = [](std::string_view status, std::string_view contentType, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(contentType) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  struct Case {
    std::string reply;
    std::string err;
  };
  const Case cases[] = {
      {answer("401 Unauthorized", "application/json",
              R"({"error":{"code":"unauthorized","message":"Key 无效"}})"),
       "网关错误（HTTP 401，unauthorized）：Key 无效"},
      {answer("413 Payload Too Large", "text/html", "<html>413</html>"),
       "网关错误（HTTP 413）：请求体过大"},
  };
  constexpr auto kDeadline = std::chrono::seconds(20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // The answer comes once everything the source had is in, and the upload has had a moment
    // to find it silent and wait for it.
    testing::RecordingServer server(c.reply, std::nullopt,
                                    {"piece", std::chrono::milliseconds(200)});
    auto client = gateway::New(server.url(), TestGateway::kKey, nullptr);
    ASSERT_TRUE(client.ok()) << client.error().text();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    util::Fd reader(fds[0]);
    util::Fd writer(fds[1]);  // held open and silent until the upload has ended
    ASSERT_EQ(::write(writer.get(), "piece", 5), 5);
    util::Cancel ctx;
    const auto start = std::chrono::steady_clock::now();
    auto r = uploadFile(*client, ctx, "/dev/fd/" + std::to_string(reader.get()), kDeadline);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error().text(), c.err);
    // Well before the deadline, however loaded the machine.
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

TEST_F(UploadTest, LocalFileErrorsSendNothing) {
  std::string missing = dir.file("missing.png");
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {missing, "lvg: 无法读取上传文件 " + missing + "\n"},
      {"--help", "lvg: 无法读取上传文件 --help\n"},
      {dir.path(), "lvg: " + dir.path() + " 是目录，不能上传\n"},
  };
  for (const Case& c : cases) {
    RunResult r = upload(c.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(gw.requestCount(), 0u);
}

TEST_F(UploadTest, UsageErrorsComeBeforeTheConfiguration) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"a.png", "b.png"}, {"  "}}) {
    std::vector<std::string> full{"--config", dir.file("missing.json"), "upload"};
    full.insert(full.end(), args.begin(), args.end());
    RunResult r = testing::runLvg(full);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "lvg 参数错误: 用法：lvg upload <文件路径>\n");
  }
}

}  // namespace
}  // namespace lvg::transfer
