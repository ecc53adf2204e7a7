// lvg-mcp as a host runs it: a child process whose standard input and output are the session,
// one JSON-RPC message per line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lvg::testing {

// One lvg-mcp child: lines go in on its standard input, come out of its standard output.
class McpChild {
 public:
  // Starts lvg-mcp with `args`, its standard error written to the new file `errFile`.
  McpChild(const std::vector<std::string>& args, const std::string& errFile);
  ~McpChild();
  McpChild(const McpChild&) = delete;
  McpChild& operator=(const McpChild&) = delete;

  void send(const std::string& line);
  // The next line of standard output; nullopt at its end or after `timeout`.
  std::optional<std::string> readLine(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Reads lines until one holds `needle`.
  std::optional<std::string> readUntil(const std::string& needle);
  // The lifecycle's opening: initialize (protocol 2025-11-25, the host's `capabilities` as
  // JSON), its answer read, then notifications/initialized.
  void initialize(const std::string& capabilities = "{}");
  // Sends a tools/call; `id` and `arguments` are JSON.
  void call(const std::string& id, const std::string& tool, const std::string& arguments = "{}");
  // The answer to request `id` (a JSON id), skipping other lines; nullopt after `timeout`.
  std::optional<std::string> answerTo(
      const std::string& id, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // The peak resident memory of the child in KiB (VmHWM), 0 when unknown.
  long peakKiB() const;
  void closeInput();
  void closeOutput();
  // The exit status once the child has ended (-1 for a signal); nullopt after `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

}  // namespace lvg::testing
