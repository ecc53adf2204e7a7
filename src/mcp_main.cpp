// lvg-mcp's process entry: the gateway's tools for an MCP host over standard input and output.
// SIGTERM, SIGINT and SIGHUP end the session (every running call is cancelled first); a host
// that has gone away ends it quietly.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server.h"
#include "mcp/tools.h"
#include "platform/platform.h"
#include "util/cancel.h"
#include "util/io.h"

namespace {

lvg::util::Cancel* gShutdown = nullptr;

extern "C" void onSignal(int) {
  if (gShutdown) {
    gShutdown->cancel();
  }
}

constexpr std::string_view kHelp =
    R"HELP(lvg-mcp — 绘澄网关的 MCP 服务器 v0.1.0（演示模式，未接入真实绘澄）

用法：lvg-mcp [--config FILE] [--root DIR]...
由 MCP 主机启动，经标准输入输出通信（每行一条 JSON-RPC 消息）。
  --config FILE  配置文件（默认 <用户配置目录>/lumivora-gateway/client.json，由 lvg setup 写入）
  --root DIR     主机未声明根目录时，upload 与 download 可访问的目录（可重复；默认当前目录）
)HELP";

// Sets `sig` to end the session, unless the caller had it ignored on purpose.
void catchUnlessIgnored(int sig, const struct sigaction& sa) {
  struct sigaction old = {};
  if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  lvg::util::fillClosedStandardFds();
  lvg::platform::protectMemory();
  // libcurl would write the TLS session secrets to this file (see main.cpp).
  ::unsetenv("SSLKEYLOGFILE");  // NOLINT(concurrency-mt-unsafe): no other thread exists yet

  lvg::util::FdWriter out(STDOUT_FILENO);
  lvg::util::FdWriter err(STDERR_FILENO);
  lvg::mcp::ToolOptions options;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string* value = nullptr;
    std::string root;
    if (a == "-h" || a == "--help" || a == "help") {
      out.write(kHelp);
      _exit(0);
    }
    if (a == "--config" || a == "--root") {
      if (i + 1 >= args.size()) {
        err.write("lvg-mcp 参数错误: " + a + " 需要一个路径参数\n");
        _exit(2);
      }
      value = a == "--config" ? &options.configFile : &root;
      *value = args[++i];
    } else if (a.starts_with("--config=")) {
      value = &options.configFile;
      *value = a.substr(9);
    } else if (a.starts_with("--root=")) {
      value = &root;
      *value = a.substr(7);
    } else {
      err.write("lvg-mcp 参数错误: 未知参数 " + a + "，运行 lvg-mcp --help 查看用法\n");
      _exit(2);
    }
    if (value->empty()) {
      err.write("lvg-mcp 参数错误: " + a.substr(0, a.find('=')) + " 的路径不能为空\n");
      _exit(2);
    }
    if (value == &root) {
      options.roots.push_back(root);
    }
  }

  static lvg::util::Cancel shutdown;
  gShutdown = &shutdown;
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  catchUnlessIgnored(SIGINT, sa);
  catchUnlessIgnored(SIGHUP, sa);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // A host that went away makes writes fail, which ends the session; SIGXFSZ as in lvg.
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);

  static lvg::mcp::GatewayTools tools(options);
  static lvg::mcp::Server server(
      {"lvg-mcp", "0.1.0",
       "绘澄网关（演示模式）。流程：account/models → （可选 upload）→ quote → "
       "向用户说明报价并获批准 "
       "→ submit → wait（或 status）→ download；下载回执才是交付的证明。Key 只在配置文件中，"
       "由用户本人运行 lvg setup 写入。"},
      tools.table(), STDIN_FILENO, out, err, shutdown);
  int status = server.run();
  // Nothing else runs after the session: no static destructors, no thread left to wait for.
  _exit(status);
}
