// The front door: global options, dispatch of the command word, help and version.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/errors.h"
#include "util/cancel.h"
#include "util/io.h"
#include "util/redact.h"

namespace lvg::gateway {
class Client;
struct Transport;
}  // namespace lvg::gateway

namespace lvg::cli {

using Args = std::vector<std::string>;

// The record of one invocation; every command handler is one of its operations.
class Cli {
 public:
  Cli(const util::Cancel& ctx, util::Reader& in, util::BufferedReader& buffered, util::Writer& out,
      util::Writer& err);
  ~Cli();

  // Writes the error's line to stderr and returns its exit status (2 usage, 3 gateway, 1 other).
  int fail(const Error& err);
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

  int cmdVersion(const Args& args);
  int cmdSetup(const Args& args);
  int cmdSimpleGet(const Args& args, std::string_view path);
  int cmdList(const Args& args, std::string_view path);
  int cmdNotifications(const Args& args);
  int cmdNotificationRead(const Args& args);
  int cmdQuote(const Args& args);
  int cmdSubmit(const Args& args);
  int cmdStatus(const Args& args);
  int cmdCancel(const Args& args);
  int cmdWait(const Args& args);
  int cmdUpload(const Args& args);
  int cmdDownload(const Args& args);
  int cmdInstallSkill(const Args& args);

  const util::Cancel& ctx_;
  util::Reader& stdin_;
  util::BufferedReader& in_;
  util::Writer& stdout_;
  util::Writer& stderr_;
  std::string configFile_;
  // The key once it is known: strings in printed documents that decode to it are masked.
  std::string secret_;
  util::RedactingWriter* redactedOut_ = nullptr;
  util::RedactingWriter* redactedErr_ = nullptr;
  // Transport override for gateway requests; only tests set it.
  std::unique_ptr<gateway::Transport> transport_;
};

// Runs one command line (without the program name) and returns the exit status.
int Run(const util::Cancel& ctx, const Args& args, util::Reader& in, util::Writer& out,
        util::Writer& err);

// Run with a transport override for gateway requests (tests only).
int RunWithTransport(const util::Cancel& ctx, const Args& args, util::Reader& in, util::Writer& out,
                     util::Writer& err, const std::optional<gateway::Transport>& transport);

struct GlobalArgs {
  std::string configFile;
  Args rest;
};

// Takes --config out of the argument list, wherever it stands.
Result<GlobalArgs> splitGlobalArgs(const Args& args);

// The built-in help text.
std::string_view helpText();
void writeHelp(util::Writer& out);

}  // namespace lvg::cli
