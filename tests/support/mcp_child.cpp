/*
 * Runs lvg-mcp as a child whose standard input and output are two pipes and whose standard error
 * goes to a file. send writes one line per message; readLine buffers the child's output and hands
 * it back split at newlines, and readUntil and answerTo filter those lines. initialize and call
 * build JSON-RPC request lines from string fragments. closeInput ends the session from the host's
 * side, waitExit reaps the child, and the destructor kills and reaps one not yet seen to exit.
 */
#include "support/mcp_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/temp_dir.h"

namespace lvg::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

McpChild::McpChild(const std::vector<std::string>& args, const std::string& errFile) {
  int in[2];
  int out[2];
  // On pipe failure pid_, in_ and out_ stay -1, and the destructor does nothing.
  if (::pipe(in) != 0 || ::pipe(out) != 0) {
    return;
  }
  // No other child may hold these ends open: the session's end is this end's close.
  for (int fd : {in[0], in[1], out[0], out[1]}) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // O_TRUNC empties a file left by an earlier run.
    int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(LVG_MCP_BINARY)};
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    // The child starts with an empty signal mask whatever the forking thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(LVG_MCP_BINARY, argv.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent keeps the write end of the child's input and the read end of its output.
  in_ = in[1];
  out_ = out[0];
}

McpChild::~McpChild() {
  closeInput();
  closeOutput();
  // exited_ keeps a reaped pid from being killed again.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void McpChild::send(const std::string& line) {
  std::string data = line + "\n";
  // ASSERT returns only from send itself; a short write fails the test.
  ASSERT_EQ(::write(in_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

std::optional<std::string> McpChild::readLine(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    // Buffered lines come first; a partial line stays in buffer_ until its newline arrives, and
    // end of output or timeout gives nullopt.
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{out_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      return std::nullopt;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> McpChild::readUntil(const std::string& needle) {
  // Each line gets the default 5 s, and lines without the needle are dropped.
  while (auto line = readLine()) {
    if (line->find(needle) != std::string::npos) {
      return line;
    }
  }
  return std::nullopt;
}

void McpChild::initialize(const std::string& capabilities) {
  send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":)" +
      capabilities + R"(,"clientInfo":{"name":"t","version":"1"}}})");
  // Only that one answer line arrived is checked, not its content.
  ASSERT_TRUE(readLine().has_value());
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

void McpChild::call(const std::string& id, const std::string& tool, const std::string& arguments) {
  send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
       R"(","arguments":)" + arguments + "}}");
}

std::optional<std::string> McpChild::answerTo(const std::string& id,
                                              std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    auto line = readLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (!line) {
      return std::nullopt;
    }
    // The comma after the id keeps id 1 from matching a line for id 10; the line must start with
    // exactly these bytes.
    if (line->starts_with(R"({"jsonrpc":"2.0","id":)" + id + ",")) {
      return line;
    }
  }
  return std::nullopt;
}

long McpChild::peakKiB() const {
  std::string status = readFile("/proc/" + std::to_string(pid_) + "/status");
  size_t at = status.find("VmHWM:");
  // VmHWM is 6 bytes long; atol skips the spaces before the number.
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

void McpChild::closeInput() {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
}

void McpChild::closeOutput() {
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
}

// Polls every 2 ms without blocking; exited_ records the reaping for the destructor.
std::optional<int> McpChild::waitExit(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

}  // namespace lvg::testing
