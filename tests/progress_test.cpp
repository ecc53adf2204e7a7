// The progress line of the real binary: drawn on a foreground terminal during a slow download,
// upload or wait, erased so that the screen ends up as without it, and absent (every byte as
// before) when standard error is a pipe or the process is in the background.
#include "util/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/pty.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"

namespace lvg::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeLimit = 15s;
// Longer than the quiet first second, with room for a slow machine.
constexpr auto kSlow = 1600ms;
constexpr uint64_t kArtifactSize = 2 * 1024 * 1024;
constexpr size_t kFifoPiece = 64 * 1024;

// The link of artifact A1 (kArtifactSize bytes of 'x', the digest given or the right one).
Reply linkTo(const std::string& sha256) { return artifactLink(sha256, kArtifactSize); }

// The artifact's body, stopping half-way for kSlow.
Reply slowArtifact() {
  Reply r = Reply::text(200, "", "application/octet-stream");
  r.fillBytes = kArtifactSize;
  r.fill = 'x';
  return r.withPause(kArtifactSize / 2, kSlow);
}

std::string taskDoc(const char* state) {
  return std::string(R"({"id":"T1","state":")") + state + R"("})";
}

enum class Mode {
  kPipes,       // both streams are pipes
  kForeground,  // stderr is the terminal, in the foreground; stdout a pipe
  kBackground,  // the same, with another group in the foreground
  kShared,      // stdout and stderr both on the terminal, in the foreground
};

struct RunOutput {
  int status = -1;
  bool timedOut = false;
  std::string out;
  std::string err;  // stderr, or every byte of the terminal
};

// Writes to the FIFO in two pieces kSlow apart, once the upload has opened it (or gives up at
// the time limit).
void feedFifo(const std::string& path) {
  const auto giveUp = std::chrono::steady_clock::now() + kTimeLimit;
  int fd = -1;
  while ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(10ms);
  }
  if (fd < 0) {
    return;
  }
  ::fcntl(fd, F_SETFL, 0);
  const std::string piece(kFifoPiece, 'f');
  (void)!::write(fd, piece.data(), piece.size());
  std::this_thread::sleep_for(kSlow);
  (void)!::write(fd, piece.data(), piece.size());
  ::close(fd);
}

struct Case {
  const char* name;
  std::function<void(TestGateway&)> routes;
  // After --config; "@out", "@file" and "@fifo" stand for the download target, a 256 KiB file
  // and a FIFO that is fed slowly.
  std::vector<std::string> args;
  int status;
  std::string err;    // today's standard error, exactly
  std::string frame;  // how every drawn text begins
  int columns = 80;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// `text` with each occurrence of `from` replaced by `to`.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One invocation in a fresh directory against a fresh gateway; that directory's path reads
// "<dir>" in the output.
RunOutput runCase(const Case& c, Mode mode) {
  TempDir dir;
  TestGateway gw;
  c.routes(gw);
  std::vector<std::string> args = {"--config", gw.writeConfig(dir.path())};
  bool fifo = false;
  for (std::string a : c.args) {
    if (a == "@out") {
      a = dir.file("out.png");
    } else if (a == "@file") {
      a = dir.write("upload.bin", std::string(256 * 1024, 'u'));
    } else if (a == "@fifo") {
      a = dir.file("slow.fifo");
      EXPECT_EQ(::mkfifo(a.c_str(), 0600), 0);
      fifo = true;
    }
    args.push_back(a);
  }
  std::thread feeder;
  if (fifo) {
    feeder = std::thread(feedFifo, dir.file("slow.fifo"));
  }
  RunOutput r;
  if (mode == Mode::kPipes) {
    auto child = Process::spawn(LVG_BINARY, args);
    if (!child) {
      ADD_FAILURE() << "cannot start " << LVG_BINARY;
    } else {
      ProcessResult p = child->finish(kTimeLimit);
      r = {p.status, p.timedOut, p.out, p.err};
    }
  } else {
    PtyOptions options;
    options.columns = c.columns;
    options.background = mode == Mode::kBackground;
    options.stdoutOnPty = mode == Mode::kShared;
    options.timeout = kTimeLimit;
    PtyResult p = runOnPty(LVG_BINARY, args, options);
    r = {p.status, p.timedOut, p.out, p.terminal};
  }
  if (feeder.joinable()) {
    feeder.join();
  }
  EXPECT_FALSE(r.timedOut);
  r.out = replaceAll(r.out, dir.path(), "<dir>");
  r.err = replaceAll(r.err, dir.path(), "<dir>");
  return r;
}

// The terminal's bytes split into what the progress line wrote ("\r" text "\x1b[K", the text
// empty for an erasure) and everything else.
struct Split {
  std::vector<std::string> frames;
  std::string rest;
};

Split splitFrames(std::string_view bytes) {
  Split s;
  for (;;) {
    size_t cr = bytes.find('\r');
    if (cr == std::string_view::npos) {
      s.rest.append(bytes);
      return s;
    }
    size_t end = bytes.find("\x1b[K", cr);
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "a carriage return without an erasure";
      s.rest.append(bytes);
      return s;
    }
    s.rest.append(bytes.substr(0, cr));
    s.frames.emplace_back(bytes.substr(cr + 1, end - cr - 1));
    bytes.remove_prefix(end + 3);
  }
}

class ProgressCommandTest : public ::testing::TestWithParam<Case> {};

TEST_P(ProgressCommandTest, DrawnOnlyOnTheForegroundTerminalAndErasedWithoutTrace) {
  const Case& c = GetParam();

  // Pipes: exactly today's bytes.
  RunOutput piped = runCase(c, Mode::kPipes);
  EXPECT_EQ(piped.status, c.status);
  EXPECT_EQ(piped.err, c.err);

  // The foreground terminal: frames, then the same screen and the same stdout.
  RunOutput fg = runCase(c, Mode::kForeground);
  EXPECT_EQ(fg.status, c.status);
  EXPECT_EQ(fg.out, piped.out);
  std::string unexpected;
  EXPECT_EQ(renderScreen(fg.err, &unexpected), piped.err);
  EXPECT_EQ(unexpected, "");
  Split split = splitFrames(fg.err);
  EXPECT_EQ(split.rest, piped.err);
  std::vector<std::string> drawn;
  for (const std::string& f : split.frames) {
    if (f.empty()) {
      continue;
    }
    EXPECT_TRUE(f.starts_with(c.frame)) << f;
    EXPECT_LT(util::displayWidth(f), c.columns) << f;
    if (!drawn.empty()) {
      EXPECT_NE(f, drawn.back()) << "redrawn without a change";
    }
    drawn.push_back(f);
  }
  EXPECT_FALSE(drawn.empty()) << "no frame drawn";
  // The last thing written by the line is an erasure.
  ASSERT_FALSE(split.frames.empty());
  EXPECT_EQ(split.frames.back(), "");

  // The background: nothing drawn, every byte as through a pipe.
  RunOutput bg = runCase(c, Mode::kBackground);
  EXPECT_EQ(bg.status, c.status);
  EXPECT_EQ(bg.err, piped.err);
  EXPECT_EQ(bg.out, piped.out);
}

const Case kCases[] = {
    {.name = "Download",
     .routes =
         [](TestGateway& gw) {
           gw.on("POST", "/v1/files/A1/download-link",
                 linkTo(sha256Hex(std::string(kArtifactSize, 'x'))));
           gw.on("GET", "/v1/files/A1/content", slowArtifact());
         },
     .args = {"download", "A1", "--output", "@out"},
     .status = 0,
     .err = "",
     .frame = "下载 A1：",
     .columns = 80},
    // A failure line after the transfer stands alone on the screen.
    {.name = "DownloadFailingItsCheck",
     .routes =
         [](TestGateway& gw) {
           gw.on("POST", "/v1/files/A1/download-link", linkTo(std::string(64, '0')));
           gw.on("GET", "/v1/files/A1/content", slowArtifact());
         },
     .args = {"download", "A1", "--output", "@out"},
     .status = 1,
     .err = "lvg: 下载内容 SHA256 校验失败，已丢弃\n",
     .frame = "下载 A1：",
     .columns = 80},
    // A narrow terminal: the line is cut to its width.
    {.name = "UploadWithSlowAnswer",
     .routes =
         [](TestGateway& gw) {
           gw.on("POST", "/v1/uploads", Reply::data(R"({"id":"F1"})").withDelay(kSlow));
         },
     .args = {"upload", "@file"},
     .status = 0,
     .err = "",
     .frame = "上传 upload.bin：",
     .columns = 24},
    {.name = "UploadFromSlowFifo",
     .routes = [](TestGateway& gw) { gw.on("POST", "/v1/uploads", Reply::data(R"({"id":"F1"})")); },
     .args = {"upload", "@fifo"},
     .status = 0,
     .err = "",
     .frame = "上传 slow.fifo：",
     .columns = 80},
    // Polls at 0, 2 and 4 seconds; the line appears with the second one.
    {.name = "Wait",
     .routes =
         [](TestGateway& gw) {
           gw.onSequence("GET", "/v1/tasks/T1",
                         {Reply::data(taskDoc("generating")), Reply::data(taskDoc("generating")),
                          Reply::data(taskDoc("succeeded"))});
         },
     .args = {"wait", "T1"},
     .status = 0,
     .err = "lvg: 任务已成功；交付确认仍需 lvg download 校验。\n",
     .frame = "等待任务 T1：generating，已等待 ",
     .columns = 80},
};

INSTANTIATE_TEST_SUITE_P(Commands, ProgressCommandTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With stdout on the same terminal, the line is erased before the document is printed.
TEST(ProgressLineSharedTerminalTest, ErasedBeforeStandardOutput) {
  const Case& c = kCases[0];
  RunOutput piped = runCase(c, Mode::kPipes);
  ASSERT_EQ(piped.status, 0);
  ASSERT_NE(piped.out, "");
  RunOutput shared = runCase(c, Mode::kShared);
  EXPECT_EQ(shared.status, 0);
  std::string unexpected;
  EXPECT_EQ(renderScreen(shared.err, &unexpected), piped.out + piped.err);
  EXPECT_EQ(unexpected, "");
  Split split = splitFrames(shared.err);
  EXPECT_EQ(split.rest, piped.out + piped.err);
  EXPECT_GE(split.frames.size(), 2u);
}

// A download done within the quiet first second draws nothing at all.
TEST(ProgressLineQuietTest, FastDownloadDrawsNothing) {
  const std::string artifact = "a small artifact";
  Case c = {.name = "FastDownload",
            .routes =
                [&](TestGateway& gw) {
                  gw.on("POST", "/v1/files/A1/download-link",
                        Reply::data(R"({"url":"/v1/files/A1/content","artifact":{"id":"A1",)"
                                    R"("sha256":")" +
                                    sha256Hex(artifact) + R"(","size":)" +
                                    std::to_string(artifact.size()) + "}}"));
                  gw.on("GET", "/v1/files/A1/content",
                        Reply::text(200, artifact, "application/octet-stream"));
                },
            .args = {"download", "A1", "--output", "@out"},
            .status = 0,
            .err = "",
            .frame = "",
            .columns = 80};
  RunOutput fg = runCase(c, Mode::kForeground);
  EXPECT_EQ(fg.status, 0);
  EXPECT_EQ(fg.err, "");
  EXPECT_NE(fg.out, "");
}

// With the terminal's output stopped (Ctrl-S), a write to it would block; the frames are skipped
// instead and the download completes, its line never drawn.
TEST(ProgressLineStoppedTerminalTest, DownloadCompletesWhileOutputIsStopped) {
  TempDir dir;
  TestGateway gw;
  kCases[0].routes(gw);
  const std::string target = dir.file("out.png");
  PtyOptions options;
  options.typed = "\x13";
  options.timeout = 10s;
  PtyResult p = runOnPty(
      LVG_BINARY, {"--config", gw.writeConfig(dir.path()), "download", "A1", "--output", target},
      options);
  EXPECT_FALSE(p.timedOut) << "blocked on the stopped terminal";
  EXPECT_EQ(p.status, 0);
  EXPECT_NE(p.out, "");
  EXPECT_EQ(p.terminal, "");
  EXPECT_EQ(readFile(target), std::string(kArtifactSize, 'x'));
}

// The key filter holds back the end of a text that could begin the key. Frames go through it
// whole all the same, also for a key that begins like the frame's end ("K", "[K"): whenever the
// terminal is quiet, what it has received ends with a complete frame.
TEST(ProgressLineKeyFilterTest, EveryFrameReachesTheTerminalWhole) {
  constexpr auto kQuiet = 300ms;
  for (std::string key : {"K" + std::string(39, 'k'), "[K" + std::string(38, 'k')}) {
    SCOPED_TRACE(key.substr(0, 2));
    TempDir dir;
    TestGateway gw;
    gw.on("POST", "/v1/files/A1/download-link", linkTo(sha256Hex(std::string(kArtifactSize, 'x'))));
    // Paused long enough for the line to be drawn and then to stay as it is for a while.
    gw.on("GET", "/v1/files/A1/content", slowArtifact().withPause(kArtifactSize / 2, 3s));
    PtyOptions options;
    options.timeout = kTimeLimit;
    PtyResult p = runOnPty(LVG_BINARY,
                           {"--config", gw.writeConfig(dir.path(), key), "download", "A1",
                            "--output", dir.file("out.png")},
                           options);
    EXPECT_FALSE(p.timedOut);
    EXPECT_EQ(p.status, 0);
    size_t quiet = 0;
    for (size_t i = 0; i < p.arrivals.size(); ++i) {
      const auto next = i + 1 < p.arrivals.size() ? p.arrivals[i + 1].at : p.ended;
      if (next - p.arrivals[i].at < kQuiet) {
        continue;
      }
      ++quiet;
      std::string_view shown = std::string_view(p.terminal).substr(0, p.arrivals[i].size);
      EXPECT_TRUE(shown.ends_with("\x1b[K"))
          << "a frame cut short: "
          << shown.substr(shown.size() - std::min<size_t>(shown.size(), 8));
    }
    EXPECT_GE(quiet, 1u) << "the terminal was never quiet with a frame shown";
    std::string unexpected;
    EXPECT_EQ(renderScreen(p.terminal, &unexpected), "");
    EXPECT_EQ(unexpected, "");
    EXPECT_EQ(p.terminal.find(key), std::string::npos);
  }
}

}  // namespace
}  // namespace lvg::testing
