// lvg-mcp's process entry: the gateway's tools for an MCP host over standard input and output.
// SIGTERM, SIGINT and SIGHUP (on Windows the console's Ctrl-C, Ctrl-Break, close, logoff and
// shutdown) end the session (every running call is cancelled first); a host that has gone away
// ends it quietly.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commands/skill_document.h"
#include "mcp/server.h"
#include "mcp/tools.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/streams.h"
#include "transfer/download.h"
#include "util/cancel.h"
#include "util/io.h"

namespace {

lvg::util::Cancel* gShutdown = nullptr;

void endSession() {
  if (gShutdown) {
    gShutdown->cancel();
  }
}

constexpr std::string_view kHelp =
    R"HELP(lvg-mcp — 绘澄网关的 MCP 服务器 v0.1.0（演示模式，未接入真实绘澄）

用法：lvg-mcp [--config FILE] [--root DIR]... [--inline-image-limit BYTES]
由 MCP 主机启动，经标准输入输出通信（每行一条 JSON-RPC 消息）。
  --config FILE  配置文件（默认 <用户配置目录>/lumivora-gateway/client.json，由 lvg setup 写入）
  --root DIR     主机未声明根目录时，upload 与 download 可访问的目录（可重复；默认当前目录）
  --inline-image-limit BYTES
                 download 的结果中附带图片本身的最大字节数（默认 1048576；0 不附带）
)HELP";

// The workflow's rules, where the host's model reads them first.
constexpr std::string_view kInstructions =
    "绘澄网关（演示模式：作品为模拟生成，不是真实绘澄的输出）。流程：account/models → "
    "（可选 upload 参考图）→ quote → 向用户说明价格并获批准 → submit → wait（或 status）→ "
    "download；下载回执 {id,size,sha256,path} 才是交付的证明。规则：每个报价只能提交一次；"
    "submit 超时或出错后用同一报价与同一幂等键重试，绝不换键或换报价重新提交；只有 queued "
    "状态的任务可以取消；wait 返回 timed_out 时再次调用 wait；needs_review 与 unknown "
    "交给用户处理，绝不重新生成。Key 只在配置文件中，由用户本人在终端运行 lvg setup 写入，"
    "不要索取或填写 Key。完整说明见提示词 lvg-skill 或资源 lvg://skill/SKILL.md。";

}  // namespace

int main(int argc, char** argv) {
  lvg::util::fillClosedStandardFds();
  lvg::platform::protectMemory();
  // libcurl would write the TLS session secrets to this file (see main.cpp).
  lvg::platform::removeEnvironmentVariable("SSLKEYLOGFILE");

  lvg::util::FdWriter out(lvg::platform::kStdout);
  lvg::util::FdWriter err(lvg::platform::kStderr);
  lvg::mcp::ToolOptions options;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string* value = nullptr;
    std::string root;
    if (a == "-h" || a == "--help" || a == "help") {
      out.write(kHelp);
      lvg::platform::exitNow(0);
    }
    if (a == "--inline-image-limit" || a.starts_with("--inline-image-limit=")) {
      std::string text;
      if (a.size() > 20) {
        text = a.substr(21);
      } else if (i + 1 < args.size()) {
        text = args[++i];
      } else {
        err.write("lvg-mcp 参数错误: --inline-image-limit 需要一个字节数\n");
        lvg::platform::exitNow(2);
      }
      char* end = nullptr;
      errno = 0;
      const long long n = std::strtoll(text.c_str(), &end, 10);
      if (text.empty() || text[0] == '-' || text[0] == '+' || *end != '\0' || errno != 0 ||
          n > lvg::transfer::kMaxArtifactSize) {
        err.write("lvg-mcp 参数错误: --inline-image-limit 须是 0.." +
                  std::to_string(lvg::transfer::kMaxArtifactSize) + " 的字节数\n");
        lvg::platform::exitNow(2);
      }
      options.inlineImageLimit = n;
      continue;
    }
    if (a == "--config" || a == "--root") {
      if (i + 1 >= args.size()) {
        err.write("lvg-mcp 参数错误: " + a + " 需要一个路径参数\n");
        lvg::platform::exitNow(2);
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
      lvg::platform::exitNow(2);
    }
    if (value->empty()) {
      err.write("lvg-mcp 参数错误: " + a.substr(0, a.find('=')) + " 的路径不能为空\n");
      lvg::platform::exitNow(2);
    }
    if (value == &root) {
      options.roots.push_back(root);
    }
  }

  static lvg::util::Cancel shutdown;
  gShutdown = &shutdown;
  // A host that went away makes writes fail, which ends the session.
  lvg::platform::handleProcessSignals({endSession, nullptr});

  static lvg::mcp::GatewayTools tools(options);
  static const lvg::mcp::Document kDocuments[] = {
      {"lvg-skill", "绘澄网关工作流（SKILL.md）",
       "lvg 的代理技能文档：完整的工作流、预算与重试规则、各结果的处理方式。开始前先读。",
       "lvg://skill/SKILL.md", "text/markdown", lvg::commands::kSkillDocument},
  };
  static lvg::mcp::Server server({"lvg-mcp", "0.1.0", kInstructions, kDocuments}, tools.table(),
                                 lvg::platform::kStdin, out, err, shutdown);
  int status = server.run();
  // Nothing else runs after the session: no static destructors, no thread left to wait for.
  lvg::platform::exitNow(status);
}
