// End to end: the real lvg binary against the real demo gateway, both as child processes.
// Every test starts its own gateway on a free loopback port with a fresh key file and its own
// client configuration in a scratch directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "util/json.h"

extern char** environ;

namespace lvg::testing {
namespace {

#ifdef LVG_DEMO_GATEWAY_BINARY

using namespace std::chrono_literals;
namespace json = util::json;

// Every child run below, lvg commands and the gateway's start-up refusals alike, is bounded by
// this limit through finish.
constexpr auto kCommandLimit = 30s;

// The raw text of a member of a JSON object document; empty when it is missing.
std::string member(std::string_view doc, std::string_view name) {
  // Parses the whole document with parseExact, so anything that is not one complete JSON value
  // gives an empty result. When a name occurs more than once the last match wins, because found is
  // overwritten.
  std::string found;
  auto v = json::parseExact(doc);
  if (v) {
    json::forEachMember(*v, [&](const std::string& n, const json::Value& value) {
      if (n == name) {
        // The raw text is kept as written: a string keeps its quotes and a number stays a numeral.
        // So member on {"credits":1000} with name credits gives the text 1000, and callers compare
        // numbers and booleans as text.
        found = std::string(value.raw);
      }
    });
  }
  return found;
}

// A string member, decoded.
std::string text(std::string_view doc, std::string_view name) {
  std::string raw = member(doc, name);
  // Only a raw value that begins with a quote is decoded. A number, object or missing member gives
  // an empty string, so text(doc, "credits") is empty even when credits is present.
  return raw.empty() || raw[0] != '"' ? "" : json::decodeString(raw);
}

// The items of a JSON array, as raw texts.
std::vector<std::string> items(std::string_view array) {
  std::vector<std::string> out;
  // Anything that does not begin with an opening bracket yields no items, including the empty text
  // a missing member gives.
  if (array.empty() || array[0] != '[') {
    return out;
  }
  size_t pos = 1;
  for (;;) {
    // Commas are skipped like blanks, so the separators between items are not checked. Only spaces
    // and newlines count as blanks here.
    while (pos < array.size() && (array[pos] == ' ' || array[pos] == '\n' || array[pos] == ',')) {
      ++pos;
    }
    if (pos >= array.size() || array[pos] == ']') {
      return out;
    }
    auto v = json::parseValue(array, pos);
    // A value that fails to parse ends the scan, and the items read so far are returned rather
    // than an error.
    if (!v) {
      return out;
    }
    // Each item keeps its raw text, which text and member then parse again, as ledgerTypes does
    // with every ledger entry.
    out.emplace_back(v->raw);
  }
}

std::string sha256Hex(const std::string& data) {
  // SHA-256 gives 32 bytes, so the result is always 64 lowercase hex digits, the form the tests
  // compare with lvg's sha256 fields.
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    // High nibble first: a byte 0xab becomes a, then b.
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

// A valid 1x1 PNG (a single grey pixel).
const std::string kTinyPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01"
    "\x00\x00\x00\x01\x08\x00\x00\x00\x00\x3a\x7e\x9b\x55\x00\x00\x00\x0a\x49\x44\x41"
    "\x54\x78\x9c\x63\x68\x00\x00\x00\x82\x00\x81\x77\xcd\x72\xb6\x00\x00\x00\x00\x49"
    "\x45\x4e\x44\xae\x42\x60\x82",
    67);

// The user key of every test's gateway; it must never show up in any output.
const std::string kKey = "e2e-key-" + std::string(56, 'k');

// The demo gateway as a child process; stopped with SIGTERM when the object goes.
class GatewayProcess {
 public:
  // Listening on port 0 lets the system pick a free loopback port. The real address is learned
  // from the child's first output line in readAddress.
  GatewayProcess(const std::string& keyFile, const std::string& logFile,
                 const std::vector<std::string>& extra) {
    std::vector<std::string> args = {LVG_DEMO_GATEWAY_BINARY, "--listen", "127.0.0.1:0",
                                     "--key-file", keyFile};
    // Extra options go after the fixed ones, so tests can add hidden settings such as --step-ms or
    // --credits.
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = spawnLogged(std::move(args), logFile, nullptr, out_);
    // When the spawn fails no address is read and url_ stays empty. start turns that into a failed
    // assertion that shows the log.
    if (pid_ > 0) {
      readAddress();
    }
  }

  ~GatewayProcess() {
    // The child is stopped and then reaped. Waiting for it before returning is what lets TearDown
    // read a complete gateway log.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) {
      ::close(out_);
    }
  }

  // Copying is ruled out because two copies would signal and reap the same child and close the
  // same descriptor twice.
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // "http://127.0.0.1:PORT", or empty when the gateway did not come up.
  const std::string& url() const { return url_; }

 private:
  void readAddress() {
    std::string line;
    // Reading stops at the first newline, at end of output, or after 10 s. poll waits at most 100
    // ms, so the deadline is rechecked even while the gateway prints nothing.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < limit) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        // A poll timeout and a poll error both loop back to the deadline check rather than ending
        // the wait.
        continue;
      }
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof buf);
      // End of output or a read error means the gateway closed its output before printing a full
      // line, so the address stays unknown.
      if (n <= 0) {
        break;
      }
      line.append(buf, static_cast<size_t>(n));
    }
    constexpr std::string_view kPrefix = "listening on ";
    if (line.rfind(kPrefix, 0) == 0 && line.find('\n') != std::string::npos) {
      url_ = line.substr(kPrefix.size(), line.find('\n') - kPrefix.size());
    }
  }

  // -1 marks no child, so the destructor neither signals nor waits.
  pid_t pid_ = -1;
  // The read end of the child's output, -1 when there is none; the destructor closes it.
  int out_ = -1;
  std::string url_;
};

// Each test gets its own scratch directory holding the key file, the gateway log, prompt files and
// client.json, so tests share no state. start must run before lvg commands can reach a gateway.
class DemoGatewayTest : public ::testing::Test {
 protected:
  // Starts the gateway with extra (hidden) options and configures lvg against it.
  void start(const std::vector<std::string>& extra = {"--step-ms", "5"}) {
    // Mode 0600 is required: RefusesNonLoopbackAddressesAndOpenKeyFiles shows the gateway refusing
    // a key file with mode 0640.
    keyFile_ = dir_.write("key", kKey + "\n", 0600);
    // emplace builds the gateway in place, because GatewayProcess can be neither copied nor moved.
    gateway_.emplace(keyFile_, dir_.file("gateway.log"), extra);
    ASSERT_FALSE(gateway_->url().empty()) << readFile(dir_.file("gateway.log"));
    EXPECT_EQ(gateway_->url().rfind("http://127.0.0.1:", 0), 0u) << gateway_->url();
    // setup reads the key from standard input, here the key file's text with its trailing newline,
    // and every later lvg call uses the configuration it writes.
    ProcessResult setup = lvg({"setup", "--url", gateway_->url()}, readFile(keyFile_));
    ASSERT_EQ(setup.status, 0) << setup.err;
  }

  ProcessResult lvg(const std::vector<std::string>& args, const std::string& input = "") {
    // Every command is pointed at this test's own client.json.
    std::vector<std::string> all = {"--config", dir_.file("client.json")};
    all.insert(all.end(), args.begin(), args.end());
    auto p = Process::spawn(LVG_BINARY, all, input);
    if (!p) {
      // A failed spawn records a test failure and returns a default result.
      ADD_FAILURE() << "cannot start " << LVG_BINARY;
      return {};
    }
    ProcessResult r = p->finish(kCommandLimit);
    // Both streams of every run are kept so TearDown can check that the key never appeared in
    // them.
    outputs_ += r.out + r.err;
    return r;
  }

  // quote for a 1k demo image with the given prompt; returns the quote ID.
  std::string quote(const std::string& prompt, const std::vector<std::string>& extra = {}) {
    // A counter gives each prompt its own file, prompt-1, prompt-2 and so on, so a later quote
    // never overwrites an earlier prompt.
    const std::string promptFile = dir_.write("prompt-" + std::to_string(++prompts_), prompt);
    std::vector<std::string> args = {"quote",    "--model",      "demo-image", "--prompt-file",
                                     promptFile, "--resolution", "1k"};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessResult r = lvg(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // An empty ID comes back when the quote failed or printed no id; the failure is already
    // recorded by the EXPECT above.
    return text(r.out, "id");
  }

  // submit under a key; returns the task document.
  ProcessResult submit(const std::string& quoteId, const std::string& key) {
    return lvg({"submit", "--quote", quoteId, "--idempotency", key});
  }

  // The ledger entries (types) that concern a task, newest first.
  std::vector<std::string> ledgerTypes(const std::string& taskId) {
    // One page of up to 100 entries is read; entries beyond it are not seen.
    ProcessResult r = lvg({"ledger", "--limit", "100"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> types;
    for (const auto& e : items(member(r.out, "items"))) {
      // Entries are kept in the order the ledger lists them, so a reserve followed by a charge
      // reads as charge, reserve.
      if (text(e, "task_id") == taskId) {
        types.push_back(text(e, "type"));
      }
    }
    return types;
  }

  // The key must never appear in what lvg printed or in the gateway's log.
  void TearDown() override {
    // keyFile_ is set first thing in start, so a test that never started a gateway skips these
    // checks.
    if (!keyFile_.empty()) {
      gateway_.reset();  // flushes the log
      EXPECT_EQ(outputs_.find(kKey), std::string::npos);
      EXPECT_EQ(readFile(dir_.file("gateway.log")).find(kKey), std::string::npos);
    }
  }

  TempDir dir_;
  // Empty until start runs.
  std::string keyFile_;
  std::optional<GatewayProcess> gateway_;
  std::string outputs_;
  // Numbers the prompt files written by quote.
  int prompts_ = 0;
};

TEST_F(DemoGatewayTest, WholeWorkflowDeliversAVerifiedPicture) {
  start();

  ProcessResult me = lvg({"me"});
  ASSERT_EQ(me.status, 0) << me.err;
  EXPECT_EQ(text(me.out, "mode"), "demo");
  // credits is compared as raw text, so the number must print exactly as 1000.
  EXPECT_EQ(member(me.out, "credits"), "1000");

  ProcessResult models = lvg({"models"});
  ASSERT_EQ(models.status, 0) << models.err;
  EXPECT_NE(models.out.find("\"demo-image\""), std::string::npos);

  ProcessResult upload = lvg({"upload", dir_.write("ref.png", kTinyPng)});
  ASSERT_EQ(upload.status, 0) << upload.err;
  const std::string asset = text(upload.out, "id");
  EXPECT_EQ(text(upload.out, "media_type"), "image/png");
  // The upload's reported digest must match the local file's own SHA-256.
  EXPECT_EQ(text(upload.out, "sha256"), sha256Hex(kTinyPng));

  const std::string quoteId = quote("一只橘猫\n", {"--asset", asset});
  ASSERT_FALSE(quoteId.empty());

  // Each submit uses a fresh idempotency key; reusing one would return the earlier task, as
  // ResubmissionWithTheSameKeyGivesTheSameTask shows.
  ProcessResult submitted = submit(quoteId, "e2e-workflow-0001");
  ASSERT_EQ(submitted.status, 0) << submitted.err;
  const std::string taskId = text(submitted.out, "id");
  EXPECT_EQ(text(submitted.out, "state"), "queued");

  // wait exits 0 only for a succeeded task; the failing cases below get 4 and 5.
  ProcessResult waited = lvg({"wait", taskId, "--timeout", "20s"});
  ASSERT_EQ(waited.status, 0) << waited.err;
  EXPECT_EQ(text(waited.out, "state"), "succeeded");
  auto artifacts = items(member(waited.out, "artifacts"));
  ASSERT_EQ(artifacts.size(), 1u) << waited.out;
  const std::string artifactId = text(artifacts[0], "id");

  const std::string target = dir_.file("picture.png");
  ProcessResult download = lvg({"download", artifactId, "--output", target});
  ASSERT_EQ(download.status, 0) << download.err;
  const std::string bytes = readFile(target);
  // The first eight bytes must be the standard PNG signature.
  EXPECT_EQ(bytes.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
  EXPECT_EQ(text(download.out, "sha256"), sha256Hex(bytes));
  EXPECT_EQ(member(download.out, "size"), std::to_string(bytes.size()));
  // The digest in the task's artifact list, the one download reports, and the file's own all
  // agree.
  EXPECT_EQ(text(artifacts[0], "sha256"), sha256Hex(bytes));

  // The same prompt and parameters draw the same picture.
  const std::string again = quote("一只橘猫\n", {"--asset", asset});
  ProcessResult second = submit(again, "e2e-workflow-0002");
  ASSERT_EQ(second.status, 0) << second.err;
  ProcessResult secondDone = lvg({"wait", text(second.out, "id")});
  ASSERT_EQ(secondDone.status, 0) << secondDone.err;
  auto secondArtifacts = items(member(secondDone.out, "artifacts"));
  ASSERT_EQ(secondArtifacts.size(), 1u);
  // The second task's artifact digest is compared with the first picture's bytes, not with a
  // second download.
  EXPECT_EQ(text(secondArtifacts[0], "sha256"), sha256Hex(bytes));

  EXPECT_EQ(ledgerTypes(taskId), (std::vector<std::string>{"charge", "reserve"}));
  ProcessResult after = lvg({"me"});
  // Two 1k images at 10 credits each: 1000 - 2 × 10 = 980, with nothing left reserved once both
  // are charged.
  EXPECT_EQ(member(after.out, "credits"), "980");
  EXPECT_EQ(member(after.out, "reserved"), "0");

  // Newest first, limit 1 with offset 1 skips the second task's notification and returns one
  // entry.
  ProcessResult notes = lvg({"notifications", "--limit", "1", "--offset", "1"});
  ASSERT_EQ(notes.status, 0) << notes.err;
  auto noteItems = items(member(notes.out, "items"));
  ASSERT_EQ(noteItems.size(), 1u) << notes.out;
  EXPECT_EQ(text(noteItems[0], "task_id"), taskId);  // the older of the two
  ProcessResult read = lvg({"notifications", "read", text(noteItems[0], "id")});
  ASSERT_EQ(read.status, 0) << read.err;
  // The answer's read member is compared as the raw text true.
  EXPECT_EQ(member(read.out, "read"), "true");

  ProcessResult files = lvg({"files"});
  ASSERT_EQ(files.status, 0) << files.err;
  EXPECT_NE(files.out.find(artifactId), std::string::npos);

  ProcessResult skill = lvg({"install-skill", "--directory", dir_.file("skill")});
  ASSERT_EQ(skill.status, 0) << skill.err;
  // Only the skill's name line is checked in the installed document.
  EXPECT_NE(readFile(dir_.file("skill/SKILL.md")).find("name: lumivora-gateway"),
            std::string::npos);
}

TEST_F(DemoGatewayTest, VideoIsAnAnimatedPng) {
  start();
  const std::string promptFile = dir_.write("video-prompt", "海浪");
  ProcessResult q =
      lvg({"quote", "--model", "demo-video", "--prompt-file", promptFile, "--duration", "5"});
  ASSERT_EQ(q.status, 0) << q.err;
  ProcessResult s = submit(text(q.out, "id"), "e2e-video-0001");
  ASSERT_EQ(s.status, 0) << s.err;
  ProcessResult w = lvg({"wait", text(s.out, "id")});
  ASSERT_EQ(w.status, 0) << w.err;
  auto artifacts = items(member(w.out, "artifacts"));
  ASSERT_EQ(artifacts.size(), 1u);
  ProcessResult d = lvg({"download", text(artifacts[0], "id"), "--output", dir_.file("v.png")});
  ASSERT_EQ(d.status, 0) << d.err;
  const std::string bytes = readFile(dir_.file("v.png"));
  EXPECT_EQ(bytes.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
  // acTL and fdAT are the chunks of an animated PNG, so their presence shows the file is animated.
  EXPECT_NE(bytes.find("acTL"), std::string::npos);
  EXPECT_NE(bytes.find("fdAT"), std::string::npos);
}

TEST_F(DemoGatewayTest, QuotesAreCheckedAgainstTheModel) {
  start();
  const std::string promptFile = dir_.write("p", "x");
  // An image model takes no duration; a video model takes no resolution; 3k is not offered.
  for (const auto& extra : std::vector<std::vector<std::string>>{
           {"--model", "demo-image", "--resolution", "3k"},
           {"--model", "demo-image", "--resolution", "1k", "--duration", "5"},
           {"--model", "demo-video", "--duration", "7"},
           {"--model", "demo-video", "--duration", "5", "--resolution", "1k"},
           {"--model", "no-such-model", "--resolution", "1k"},
       }) {
    // Every case shares the one prompt file; only the model options vary.
    std::vector<std::string> args = {"quote", "--prompt-file", promptFile};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessResult r = lvg(args);
    // Status 3 marks a request the gateway refused; extra[1], the model name, labels the message.
    EXPECT_EQ(r.status, 3) << extra[1] << ": " << r.err;
    EXPECT_NE(r.err.find("invalid_request"), std::string::npos) << r.err;
  }
  ProcessResult missingAsset = lvg({"quote", "--prompt-file", promptFile, "--model", "demo-image",
                                    "--resolution", "1k", "--asset", "as_missing"});
  // An unknown asset ID is refused at quote time with not_found.
  EXPECT_EQ(missingAsset.status, 3);
  EXPECT_NE(missingAsset.err.find("not_found"), std::string::npos) << missingAsset.err;

  // Upload refuses plain text by its media type, again with status 3.
  ProcessResult notImage = lvg({"upload", dir_.write("notes.txt", "plain text")});
  EXPECT_EQ(notImage.status, 3);
  EXPECT_NE(notImage.err.find("unsupported_media_type"), std::string::npos) << notImage.err;
}

TEST_F(DemoGatewayTest, ExpiredQuoteIsRefused) {
  // A quote lifetime of 0 makes the quote expire before it can be submitted.
  start({"--step-ms", "5", "--quote-ttl", "0"});
  const std::string quoteId = quote("过期的报价");
  ProcessResult r = submit(quoteId, "e2e-expired-0001");
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("quote_expired"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("410"), std::string::npos) << r.err;
  // A refused submit prints nothing on standard output; the error, with HTTP status 410, goes to
  // standard error.
  EXPECT_TRUE(r.out.empty());
}

TEST_F(DemoGatewayTest, ResubmissionWithTheSameKeyGivesTheSameTask) {
  start({"--step-ms", "5000"});
  const std::string quoteId = quote("幂等提交");
  ProcessResult first = submit(quoteId, "e2e-idem-0001");
  ASSERT_EQ(first.status, 0) << first.err;
  ProcessResult again = submit(quoteId, "e2e-idem-0001");
  ASSERT_EQ(again.status, 0) << again.err;
  // The second submit under the same key returns the first task rather than a new one.
  EXPECT_EQ(text(again.out, "id"), text(first.out, "id"));
  // Only one reservation was made.
  EXPECT_EQ(ledgerTypes(text(first.out, "id")), std::vector<std::string>{"reserve"});

  // The same key with another quote is a conflict, not a second task.
  ProcessResult conflict = submit(quote("另一个报价"), "e2e-idem-0001");
  EXPECT_EQ(conflict.status, 3);
  EXPECT_NE(conflict.err.find("idempotency_conflict"), std::string::npos) << conflict.err;
  // The same quote under a new key does not buy it twice.
  ProcessResult reused = submit(quoteId, "e2e-idem-0002");
  EXPECT_EQ(reused.status, 3);
  EXPECT_NE(reused.err.find("quote_already_used"), std::string::npos) << reused.err;
}

TEST_F(DemoGatewayTest, InsufficientCreditsExitWithStatus3) {
  // With 15 credits and 10 per 1k image, the first submit leaves 15 - 10 = 5 available, and the
  // second, needing 10, is refused.
  start({"--step-ms", "5", "--credits", "15"});
  // 1k costs 10: the first fits, the second does not while the first is reserved or charged.
  ProcessResult first = submit(quote("第一张"), "e2e-credits-0001");
  ASSERT_EQ(first.status, 0) << first.err;
  ProcessResult second = submit(quote("第二张"), "e2e-credits-0002");
  EXPECT_EQ(second.status, 3);
  EXPECT_NE(second.err.find("insufficient_credits"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("402"), std::string::npos) << second.err;
  ProcessResult me = lvg({"me"});
  // available is 5 whether the first task is still reserved or already charged.
  EXPECT_EQ(member(me.out, "available"), "5");
}

TEST_F(DemoGatewayTest, CancellingAQueuedTaskRefundsIt) {
  start({"--step-ms", "5000"});
  ProcessResult s = submit(quote("取消我"), "e2e-cancel-0001");
  ASSERT_EQ(s.status, 0) << s.err;
  const std::string taskId = text(s.out, "id");

  // Cancelling answers with the task already in the cancelled state.
  ProcessResult c = lvg({"cancel", taskId});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(text(c.out, "state"), "cancelled");
  ProcessResult w = lvg({"wait", taskId});
  // wait exits 4 for a task that ended without success, here cancelled, and still prints the task.
  EXPECT_EQ(w.status, 4);
  EXPECT_EQ(text(w.out, "state"), "cancelled");
  // Newest first: the refund follows the reservation.
  EXPECT_EQ(ledgerTypes(taskId), (std::vector<std::string>{"refund", "reserve"}));
  ProcessResult me = lvg({"me"});
  // The refund restores the full 1000 credits.
  EXPECT_EQ(member(me.out, "available"), "1000");

  ProcessResult twice = lvg({"cancel", taskId});
  // A second cancel of the same task is refused as not_cancellable.
  EXPECT_EQ(twice.status, 3);
  EXPECT_NE(twice.err.find("not_cancellable"), std::string::npos) << twice.err;
  ProcessResult unknown = lvg({"status", "tk_unknown"});
  EXPECT_EQ(unknown.status, 3);
  EXPECT_NE(unknown.err.find("not_found"), std::string::npos) << unknown.err;
}

TEST_F(DemoGatewayTest, MarkerWordsMakeTasksFailOrNeedReview) {
  start();
  // The [fail] marker in the prompt ends this task as failed, and its reservation is then
  // refunded.
  ProcessResult failing = submit(quote("这次请 [fail]"), "e2e-fail-0001");
  ASSERT_EQ(failing.status, 0) << failing.err;
  const std::string failedId = text(failing.out, "id");
  ProcessResult failed = lvg({"wait", failedId});
  EXPECT_EQ(failed.status, 4) << failed.err;
  EXPECT_EQ(text(failed.out, "state"), "failed");
  EXPECT_EQ(ledgerTypes(failedId), (std::vector<std::string>{"refund", "reserve"}));

  ProcessResult reviewing = submit(quote("这次请 [review]"), "e2e-review-0001");
  ASSERT_EQ(reviewing.status, 0) << reviewing.err;
  ProcessResult review = lvg({"wait", text(reviewing.out, "id")});
  // needs_review gives exit status 5, distinct from failure's 4, and names the state on standard
  // error too.
  EXPECT_EQ(review.status, 5) << review.err;
  EXPECT_EQ(text(review.out, "state"), "needs_review");
  EXPECT_NE(review.err.find("needs_review"), std::string::npos) << review.err;

  ProcessResult notes = lvg({"notifications"});
  // Both outcomes also leave notifications of their own types.
  EXPECT_NE(notes.out.find("task_failed"), std::string::npos) << notes.out;
  EXPECT_NE(notes.out.find("task_needs_review"), std::string::npos) << notes.out;
}

TEST_F(DemoGatewayTest, ExpiredLinkFailsTheDownloadWithoutAFile) {
  // A link lifetime of 0 makes the download link expire before lvg fetches the content.
  start({"--step-ms", "5", "--link-ttl", "0"});
  ProcessResult s = submit(quote("过期链接"), "e2e-link-0001");
  ASSERT_EQ(s.status, 0) << s.err;
  ProcessResult w = lvg({"wait", text(s.out, "id")});
  ASSERT_EQ(w.status, 0) << w.err;
  auto artifacts = items(member(w.out, "artifacts"));
  ASSERT_EQ(artifacts.size(), 1u);

  ProcessResult d = lvg({"download", text(artifacts[0], "id"), "--output", dir_.file("late.png")});
  EXPECT_EQ(d.status, 3);
  EXPECT_NE(d.err.find("410"), std::string::npos) << d.err;
  // A failed download leaves neither the target nor any temporary file with the .lvg-download-
  // prefix in the directory.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("late.png")));
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".lvg-download-", 0), std::string::npos);
  }
  // The log line names the path only, never the link's query.
  const std::string log = readFile(dir_.file("gateway.log"));
  EXPECT_NE(log.find("/content 410"), std::string::npos) << log;
  EXPECT_EQ(log.find("sig="), std::string::npos) << log;
}

TEST_F(DemoGatewayTest, WrongKeyIsRefusedBySetup) {
  start();
  // Forty w characters form a key the gateway does not know. setup exits 1 and must leave the
  // existing client.json in place.
  ProcessResult r = lvg({"setup", "--url", gateway_->url()}, std::string(40, 'w') + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unauthorized"), std::string::npos) << r.err;
  // The first configuration still works.
  EXPECT_EQ(lvg({"me"}).status, 0);
}

// The gateway's own refusals at start-up: a non-loopback address, a key file others can read.
TEST(DemoGatewayStartTest, RefusesNonLoopbackAddressesAndOpenKeyFiles) {
  // No fixture is used here: the gateway is started directly and each run is expected to exit
  // without listening.
  TempDir dir;
  const std::string key = dir.write("key", std::string(40, 'a'), 0600);
  // Wildcard, LAN, host-name and IPv6 wildcard addresses are each refused with status 2 and
  // nothing on standard output.
  for (const char* address : {"0.0.0.0:0", "192.168.1.1:0", "example.com:0", "[::]:0"}) {
    auto p = Process::spawn(LVG_DEMO_GATEWAY_BINARY, {"--listen", address, "--key-file", key});
    ASSERT_TRUE(p);
    ProcessResult r = p->finish(kCommandLimit);
    EXPECT_EQ(r.status, 2) << address;
    EXPECT_TRUE(r.out.empty()) << address;
    EXPECT_NE(r.err.find("loopback"), std::string::npos) << r.err;
  }
  // Mode 0640 lets the group read the key, which the gateway refuses with status 1.
  const std::string open = dir.write("open-key", std::string(40, 'a'), 0640);
  auto p = Process::spawn(LVG_DEMO_GATEWAY_BINARY, {"--listen", "127.0.0.1:0", "--key-file", open});
  ASSERT_TRUE(p);
  ProcessResult r = p->finish(kCommandLimit);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("owner-only"), std::string::npos) << r.err;
}

#else

// Without the demo gateway binary the end-to-end tests are reported as skipped rather than
// silently absent.
TEST(DemoGatewayTest, NotBuilt) { GTEST_SKIP() << "lvg-demo-gateway is not part of this build"; }

#endif

}  // namespace
}  // namespace lvg::testing
