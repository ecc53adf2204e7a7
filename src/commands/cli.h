// The record of one invocation: its cancellation, its streams, the configuration path, and
// every command handler as one of its operations.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/client.h"
#include "util/cancel.h"
#include "util/error.h"
#include "util/io.h"
#include "util/progress.h"
#include "util/redact.h"

namespace lvg::commands {

using util::apiError;
using util::Error;
using util::ErrorKind;
using util::plainError;
using util::Result;
using util::Status;
using util::usagef;

using Args = std::vector<std::string>;

// The exit statuses of the program: callers, agents in particular, decide by them.
enum class ExitStatus : int {
  kSuccess = 0,
  kFailure = 1,
  kUsage = 2,
  kGateway = 3,
  kTaskFailed = 4,     // wait: the task failed or was cancelled
  kTaskUnsettled = 5,  // wait: the task needs review or its submission outcome is unknown
  kWaitTimedOut = 6,   // wait: the time limit ran out
};

// The line that reports a failure, without its line feed: "lvg 参数错误: " and the message for a
// usage error, "lvg: " and the error's text for every other.
std::string failureLine(const Error& err);

// What a handler ends with: an exit status, or an error that fail() reports.
using Outcome = Result<ExitStatus>;

class Cli {
 public:
  // `transport` replaces the system's trust store for gateway requests when it names one.
  Cli(const util::Cancel& ctx, util::Reader& in, util::Writer& out, util::Writer& err,
      gateway::Transport transport = {});
  Cli(const Cli&) = delete;
  Cli& operator=(const Cli&) = delete;

  // Writes the error's line to stderr and returns its exit status (2 usage, 3 gateway, 1 other).
  ExitStatus fail(const Error& err);
  // The invocation's last step: a result that did not reach standard output in full turns any
  // status into 1, with one line saying so (none when the reader has gone away).
  ExitStatus finish(ExitStatus status);
  // The --config path, or the default one.
  Result<std::string> configPath();
  // Reads the configuration and builds the gateway client.
  Result<gateway::Client> loadClient();
  // From now on every spelling of `secret` is replaced by "***" on stdout and stderr.
  void protectSecret(std::string_view secret);
  // One line of input (setup prompts).
  Result<std::string> readLine();
  // The user key: without echo on a terminal, else from the line input; trimmed and checked.
  Result<std::string> readKey();
  // Prints one JSON document on stdout (with the key masked inside its strings).
  void print(std::string_view json);

  Outcome cmdVersion(const Args& args);
  Outcome cmdSetup(const Args& args);
  Outcome cmdSimpleGet(const Args& args, std::string_view path);
  Outcome cmdList(const Args& args, std::string_view path);
  Outcome cmdNotifications(const Args& args);
  Outcome cmdNotificationRead(const Args& args);
  Outcome cmdQuote(const Args& args);
  Outcome cmdSubmit(const Args& args);
  Outcome cmdStatus(const Args& args);
  Outcome cmdCancel(const Args& args);
  Outcome cmdWait(const Args& args);
  Outcome cmdUpload(const Args& args);
  Outcome cmdDownload(const Args& args);
  Outcome cmdInstallSkill(const Args& args);

  void setConfigFile(std::string path) { configFile_ = std::move(path); }
  util::Writer& out() { return stdout_; }
  util::Writer& err() { return stderr_; }

 private:
  static constexpr size_t kInputBuffer = 4096;

  // Progress frames go through the key redaction like every other byte of stderr, and are
  // passed on whole at once: no part of a frame may wait behind the bytes held back there.
  class FrameWriter : public util::Writer {
   public:
    explicit FrameWriter(util::RedactingWriter& inner) : inner_(inner) {}
    void write(std::string_view data) override {
      inner_.write(data);
      inner_.flush();
    }
    int fd() const override { return inner_.fd(); }

   private:
    util::RedactingWriter& inner_;
  };

  const util::Cancel& cancel_;
  util::Reader& stdin_;
  util::BufferedReader in_;
  // The key must never reach either stream, whatever the gateway echoes back.
  util::RedactingWriter redactedOut_;
  util::RedactingWriter redactedErr_;
  FrameWriter frames_;
  // The status line of download, upload and wait on stderr (drawn only on a foreground
  // terminal). Declared after the streams it writes to, so that it is destroyed, and erased,
  // before them.
  util::ProgressLine progress_;
  // What the commands write to: the progress line is erased before every write to either
  // stream (stdout is often the same terminal).
  util::ProgressClearingWriter stdout_;
  util::ProgressClearingWriter stderr_;
  std::string configFile_;
  // The key once it is known: strings in printed documents that decode to it are masked.
  std::string secret_;
  // Where a download published its artifact: still worth telling when the receipt is lost.
  std::string savedArtifact_;
  gateway::Transport transport_;
};

}  // namespace lvg::commands
