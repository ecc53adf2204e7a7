/*
 * Tests the quote and submit commands end to end against a stub gateway, and readPromptFile
 * directly on FIFOs and pipes. The command tests run the CLI through the fixture's run or
 * runWithoutConfig and compare exit status, stdout, stderr and the request the gateway saw. The
 * gateway stubs set in the fixture answer every quote and submit. The readPromptFile tests each
 * switch one util::InputWait testing hook on and rely on a ScopeGuard to switch it off again, even
 * when an ASSERT returns early.
 */
#include "commands/quote.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/command_fixture.h"
#include "support/runner.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"
#include "util/fd.h"
#include "util/input_wait.h"
#include "util/scope_guard.h"

namespace lvg::commands {
namespace {

using testing::Reply;
using testing::RunResult;

// Concatenates n copies of s. For example, repeat("画", 4001) yields 4001 characters but 12003
// bytes, which is how the length cases test characters rather than bytes.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) {
    out += s;
  }
  return out;
}

// The stderr line for a prompt whose trimmed length falls outside 1..4000. The count is in
// characters, so 65536 ASCII bytes give 65536 and an all-white-space file gives 0.
std::string lengthMessage(size_t count) {
  return "lvg: 提示词长度须为 1..4000 个字符（去除首尾空白后当前为 " + std::to_string(count) +
         " 个）\n";
}

// Both endpoints answer with fixed JSON, so any run that gets past the checks succeeds and prints
// that JSON. prompt_ holds "a cat\n", which trims to "a cat"; it is written into the base
// fixture's dir_, which is built before this member.
class QuoteCommand : public testing::CommandFixture {
 protected:
  QuoteCommand() {
    gw_.on("POST", "/v1/quotes", Reply::data(R"({"quote_id":"q1","credits":12})"));
    gw_.on("POST", "/v1/tasks", Reply::data(R"({"id":"t1","state":"queued"})"));
  }
  std::string prompt_ = dir_.write("prompt.txt", "a cat\n");
};

TEST_F(QuoteCommand, OptionChecksInOrderBeforeTheConfiguration) {
  const std::string missing = dir_.file("nope.txt");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Cases with two faults show the order of the checks. A blank --model is reported first. A
  // missing prompt file together with a bad --duration reports the duration, so the file is not
  // read while options are still being checked. Parse errors, such as an undefined flag or an
  // empty asset between commas, come back in the flag parser's own wording.
  const std::vector<Case> cases = {
      {{}, "--model 为必填参数"},
      {{"--prompt-file", prompt_}, "--model 为必填参数"},
      {{"--model", " \t ", "--prompt-file", prompt_}, "--model 为必填参数"},
      {{"--model", "m", "--duration", "-1"}, "--prompt-file 为必填参数"},
      {{"--model", "m", "--prompt-file", "  "}, "--prompt-file 为必填参数"},
      {{"--model", "m", "--prompt-file", missing, "--duration", "-1"}, "--duration 必须是非负整数"},
      {{"--model", "m", "--prompt-file", prompt_, "extra"},
       "quote 不接受位置参数；提示词只能通过 --prompt-file 提供"},
      {{"--model", "m", "a cat"}, "quote 不接受位置参数；提示词只能通过 --prompt-file 提供"},
      {{"-h"}, "flag: help requested"},
      {{"--prompt", "x"}, "flag provided but not defined: -prompt"},
      {{"--model", "m", "--duration", "5s"},
       "invalid value \"5s\" for flag -duration: parse error"},
      {{"--model", "m", "--asset", "a,,b"},
       "invalid value \"a,,b\" for flag -asset: 素材 ID 不能为空"},
      {{"--model", "m", "--asset", "a,"}, "invalid value \"a,\" for flag -asset: 素材 ID 不能为空"},
  };
  std::vector<testing::UsageCase> quoteCases;
  for (const Case& c : cases) {
    // Each case's arguments follow the quote subcommand name.
    std::vector<std::string> args = {"quote"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    quoteCases.push_back({args, c.message});
  }
  expectUsageErrors(quoteCases);
}

TEST_F(QuoteCommand, PromptFileErrorsArePlainAndComeBeforeTheConfiguration) {
  ::mkdir(dir_.file("dir").c_str(), 0700);
  struct Case {
    std::string name;
    std::string path;
    std::string err;
  };
  // A directory gives the read-failure message, not the missing-file message that names the path.
  // The size limit applies to raw bytes before trimming, so 65537 spaces fail on size even though
  // trimming would leave nothing.
  const std::vector<Case> cases = {
      {"missing", dir_.file("nope.txt"), "lvg: 无法读取提示词文件 " + dir_.file("nope.txt") + "\n"},
      {"directory", dir_.file("dir"), "lvg: 读取提示词文件失败\n"},
      {"65537 spaces", dir_.write("big.txt", std::string(65537, ' ')),
       "lvg: 提示词文件超过 64KiB 限制\n"},
      {"far too big", dir_.write("huge.txt", std::string(1 << 20, 'a')),
       "lvg: 提示词文件超过 64KiB 限制\n"},
      // 65536 bytes pass the size test and are then counted.
      {"65536 bytes", dir_.write("max.txt", std::string(65536, 'a')), lengthMessage(65536)},
      {"GBK", dir_.write("gbk.txt", "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7"),
       "lvg: 提示词文件必须是 UTF-8 编码\n"},
      {"empty", dir_.write("empty.txt", ""), lengthMessage(0)},
      {"white space", dir_.write("blank.txt", " \t\r\n\u3000\u00a0\u2028 \n"), lengthMessage(0)},
      {"4001 CJK", dir_.write("long.txt", repeat("画", 4001)), lengthMessage(4001)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No configuration is given, yet every case fails with status 1, the plain "lvg: " prefix and
    // empty stdout. The prompt file is therefore checked before any configuration is needed.
    RunResult r = runWithoutConfig({"quote", "--model", "m", "--prompt-file", c.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(gw_.requestCount(), 0u);
}

// A prompt FIFO is read once its writer has written; one that stays silent, with or without a
// writer, ends at the deadline with the read error.
TEST(ReadPromptFileTest, FifoIsWaitedForUntilTheDeadline) {
  testing::TempDir dir;
  util::Cancel ctx;
  std::string fed = dir.file("fed");
  ASSERT_EQ(::mkfifo(fed.c_str(), 0600), 0);
  // Opening a FIFO read-write does not wait for a reader and keeps a writer on it, so the seven
  // bytes can be queued before readPromptFile opens the FIFO.
  int writer = ::open(fed.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, " a cat\n", 7), 7);
  // The writer leaves once the reader has taken the text (before, the FIFO would drop it).
  std::thread closer([writer] {
    // Checks the bytes still queued in the FIFO every millisecond for up to 10 s; a failing ioctl
    // also ends the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int queued = 1;
    while (::ioctl(writer, FIONREAD, &queued) == 0 && queued > 0 &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(writer);
  });
  // The default 60 s deadline applies here; the writer's close supplies the end of file that
  // finishes the read.
  auto prompt = commands::readPromptFile(fed, ctx);
  closer.join();
  ASSERT_TRUE(prompt.ok()) << prompt.error().text();
  EXPECT_EQ(*prompt, "a cat");

  // The "alone" FIFO has no writer at all. The "silent" one holds a read-write descriptor that
  // never writes, so its reader never sees an end of file. Both must end at the 200 ms deadline
  // given here rather than the default 60 s.
  for (bool withWriter : {false, true}) {
    SCOPED_TRACE(withWriter ? "silent writer" : "no writer");
    std::string fifo = dir.file(withWriter ? "silent" : "alone");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int fd = withWriter ? ::open(fifo.c_str(), O_RDWR | O_CLOEXEC) : -1;
    auto r = commands::readPromptFile(fifo, ctx, std::chrono::milliseconds(200));
    // The descriptor is closed only after the call returns, so the silent writer exists for the
    // whole read.
    if (fd >= 0) {
      ::close(fd);
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "读取提示词文件失败");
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
// the prompt is still read to its end once the writer leaves, not given up at the deadline.
TEST(ReadPromptFileTest, FifoEndIsFoundWherePollNeverReportsIt) {
  testing::TempDir dir;
  // The guard resets the hook on every exit from the test, including ASSERT failures, so later
  // tests see poll behave normally.
  util::InputWait::hideEndFromPollForTesting(true);
  util::ScopeGuard reset([] { util::InputWait::hideEndFromPollForTesting(false); });
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&fifo] {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // once the reader is there
    if (fd < 0) {
      return;
    }
    [[maybe_unused]] ssize_t n = ::write(fd, " a cat\n", 7);
    waitUntilTaken(fd);
    // The reader comes back for more and finds the FIFO empty before the writer leaves.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(fd);
  });
  util::Cancel ctx;
  // The 20 s deadline is far above the writer's 200 ms pause. A result of "a cat" therefore shows
  // that the end was found when the writer closed; a read stopped by the deadline would return an
  // error instead.
  auto prompt = commands::readPromptFile(fifo, ctx, std::chrono::seconds(20));
  writer.join();
  ASSERT_TRUE(prompt.ok()) << prompt.error().text();
  EXPECT_EQ(*prompt, "a cat");
}

// Where opening /dev/fd/N duplicates descriptor N (macOS, emulated here), O_NONBLOCK does not
// take and the prompt file blocks: it is polled before every read, so that the cancellation ends
// the wait for a writer that stays silent, and its mode, shared with whoever holds N, stays.
TEST(ReadPromptFileTest, DescriptorThatBlocksIsPolledBeforeEveryRead) {
  util::InputWait::duplicateOnOpenForTesting(true);
  util::ScopeGuard reset([] { util::InputWait::duplicateOnOpenForTesting(false); });
  // In "writer leaves", the pipe closes once the text is taken, so the read ends with "a cat". In
  // the silent case, the cancellation comes 100 ms later and the writer stays open for up to 5 s
  // more, so only a wait that honours the cancellation returns before the close.
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "writer stays silent, then cancelled" : "writer leaves");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    util::Fd reader(fds[0]);
    const int writer = fds[1];
    // Six bytes without a line end; trimming removes only the leading space.
    ASSERT_EQ(::write(writer, " a cat", 6), 6);
    util::Cancel ctx;
    std::atomic<bool> returned{false};
    bool blockedPastCancel = false;
    std::thread feeder([&] {
      waitUntilTaken(writer);
      if (silent) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ctx.cancel();
        // A read that blocked regardless would end only here, with the text.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!returned && std::chrono::steady_clock::now() < giveUp) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Set only in the silent case. It is true when readPromptFile was still inside its call 5
        // s after the cancellation, meaning a read blocked and returned only when the writer
        // closed.
        blockedPastCancel = !returned;
      }
      ::close(writer);
    });
    // The 30 s deadline is far above every wait in the feeder, so only the cancellation or the
    // writer's close can end this call.
    auto prompt = commands::readPromptFile("/dev/fd/" + std::to_string(reader.get()), ctx,
                                           std::chrono::seconds(30));
    returned = true;
    feeder.join();
    EXPECT_FALSE(blockedPastCancel) << "a read blocked past the cancellation";
    if (silent) {
      ASSERT_FALSE(prompt.ok()) << *prompt;
      EXPECT_EQ(prompt.error().text(), "请求已取消");
    } else {
      ASSERT_TRUE(prompt.ok()) << prompt.error().text();
      EXPECT_EQ(*prompt, "a cat");
    }
    // Checked after both the success path and the cancellation path.
    EXPECT_EQ(::fcntl(reader.get(), F_GETFL) & O_NONBLOCK, 0);
  }
}

TEST_F(QuoteCommand, SendsTrimmedPrompt) {
  struct Case {
    std::string name;
    std::string content;
    std::string promptJson;
  };
  const std::string cjk = repeat("画", 4000);
  // Trimming keeps inner white space, which the JSON shows escaped as \n. The byte-order mark is
  // not trimmed and is sent as part of the prompt. Exactly 4000 characters are accepted, and so is
  // a file of exactly 65536 bytes whose padding trims away. The body carries only model and prompt
  // because no optional flags are given.
  const std::vector<Case> cases = {
      {"trailing newline", "a cat\n", "\"a cat\""},
      {"inner white space kept", "\n\t a \n cat \u3000\n", "\"a \\n cat\""},
      {"byte-order mark kept",
       "\xEF\xBB\xBF"
       "a cat\r\n",
       "\"\xEF\xBB\xBF"
       "a cat\""},
      {"4000 CJK", cjk + "\n", "\"" + cjk + "\""},
      {"padded to 65536 bytes", "x" + std::string(65535, ' '), "\"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file.
    std::string path = dir_.write("p.txt", c.content);
    RunResult r = run({"quote", "--model", "m", "--prompt-file", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(gw_.lastRequest().body, "{\"model\":\"m\",\"prompt\":" + c.promptJson + "}");
  }
}

TEST_F(QuoteCommand, BodyHoldsOptionalMembersOnlyWhenSet) {
  struct Case {
    std::vector<std::string> args;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{"--model", "m"}, R"({"model":"m","prompt":"a cat"})"},
      {{"--model", "m", "--duration", "0", "--resolution", ""},
       R"({"model":"m","prompt":"a cat"})"},
      {{"--model", " m 1 "}, R"({"model":" m 1 ","prompt":"a cat"})"},
      {{"--asset", "a,b", "--model", "m", "--asset", "c", "--duration", "5", "--resolution", "2k"},
       R"({"model":"m","prompt":"a cat","resolution":"2k","duration":5,"asset_ids":["a","b","c"]})"},
      {{"--model", "m", "--asset", " a , b", "--asset", "a"},
       R"({"model":"m","prompt":"a cat","asset_ids":["a","b","a"]})"},
      {{"--model", "<m&>"}, R"({"model":"\u003cm\u0026\u003e","prompt":"a cat"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<std::string> args = {"quote", "--prompt-file", prompt_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The gateway's data object is printed on stdout, indented by two spaces.
    EXPECT_EQ(r.out, "{\n  \"quote_id\": \"q1\",\n  \"credits\": 12\n}\n");
    EXPECT_EQ(r.err, "");
    auto req = gw_.lastRequest();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/quotes");
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_FALSE(req.hasHeader("Idempotency-Key"));
  }
}

TEST_F(QuoteCommand, GatewayRefusalExitsWithThree) {
  // Overrides the fixture's quote reply. A gateway refusal gives status 3, where local errors give
  // 1 and usage errors give 2, and the message names the HTTP status and the error code.
  gw_.on("POST", "/v1/quotes", Reply::error(400, "unknown_model", "模型不存在"));
  RunResult r = run({"quote", "--model", "nope", "--prompt-file", prompt_});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "lvg: 网关错误（HTTP 400，unknown_model）：模型不存在\n");
}

TEST_F(QuoteCommand, SubmitChecksInOrderBeforeTheConfiguration) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string len = "幂等标识长度必须为 8..128 个字符（当前 ";
  // An absent --idempotency counts as length 0, so the key is required. A blank --quote is
  // reported before a bad key. The help flag is handled before the required checks, as --help
  // without --quote shows.
  const std::vector<Case> cases = {
      {{}, "--quote 为必填参数"},
      {{"--quote", " ", "--idempotency", "bad"}, "--quote 为必填参数"},
      {{"--quote", "q1", "extra"}, "submit 不接受位置参数"},
      {{"--quote", "q1"}, len + "0 个）"},
      {{"--quote", "q1", "--idempotency", "1234567"}, len + "7 个）"},
      {{"--quote", "q1", "--idempotency", std::string(129, 'k')}, len + "129 个）"},
      // Measured in bytes: three CJK characters are nine.
      {{"--quote", "q1", "--idempotency", "幂等键"}, "幂等标识只能包含可见 ASCII 字符"},
      {{"--quote", "q1", "--idempotency", "abcd efgh"}, "幂等标识只能包含可见 ASCII 字符"},
      {{"--quote", "q1", "--idempotency", "abcdefgh\x7f"}, "幂等标识只能包含可见 ASCII 字符"},
      {{"--idempotency", "key-0001", "--help"}, "flag: help requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"submit"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = runWithoutConfig(args);
    // Every case is a usage error: exit status 2, the "lvg 参数错误: " prefix, and no request reaches
    // the gateway.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lvg 参数错误: " + c.message + "\n");
  }
  EXPECT_EQ(gw_.requestCount(), 0u);
}

TEST_F(QuoteCommand, SubmitSendsQuoteAndIdempotencyKeyUnchanged) {
  const std::string shortest = "k-000001";
  // The two keys sit exactly at the bounds: 8 bytes, and 64 × 2 = 128 bytes.
  const std::string longest = repeat("~!", 64);
  for (const std::string& key : {shortest, longest}) {
    SCOPED_TRACE(key);
    std::vector<RunResult> runs;
    for (int i = 0; i < 2; ++i) {
      // The same key is used for two runs in a row, and both must reach the gateway and succeed.
      runs.push_back(run({"submit", "--quote", " q1 ", "--idempotency", key}));
    }
    auto reqs = gw_.requests();
    ASSERT_GE(reqs.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const RunResult& r = runs[i];
      // The last two requests belong to this key's two runs. The quote ID " q1 " is sent
      // untrimmed, even though a blank one counts as missing, and the key appears in exactly one
      // header.
      const auto& req = reqs[reqs.size() - 2 + i];
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "{\n  \"id\": \"t1\",\n  \"state\": \"queued\"\n}\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.target, "/v1/tasks");
      EXPECT_EQ(req.body, R"({"quote_id":" q1 "})");
      EXPECT_EQ(req.header("Idempotency-Key"), key);
      EXPECT_EQ(req.headerCount("Idempotency-Key"), 1u);
    }
  }
}

}  // namespace
}  // namespace lvg::commands
