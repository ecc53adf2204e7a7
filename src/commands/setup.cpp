// setup: asks for the gateway address and the user key, proves the key with GET /v1/me and
// stores both in the configuration file. Talks to the user on stderr only.
#include <string>
#include <string_view>

#include "commands/cli.h"
#include "commands/flags.h"
#include "config/address.h"
#include "config/config.h"
#include "config/terminal.h"
#include "gateway/client.h"
#include "platform/console.h"
#include "util/unicode.h"

namespace lvg::commands {
namespace {

// The longest line taken from piped input, line feed not counted: far above any address or
// key, and a source without line ends (/dev/zero) cannot fill the memory.
constexpr size_t kMaxLineBytes = size_t{64} * 1024;
constexpr std::string_view kKeyPrompt = "用户 Key（至少 32 个可打印字符，输入不会回显）: ";
constexpr std::string_view kKeyAgain = "输入已中断，请重新输入 Key。\n";
constexpr std::string_view kVerified = "已用 /v1/me 验证该 Key 可用。";
constexpr std::string_view kDemoNote =
    "当前网关为开发演示模式：任务由本机模拟执行器处理，积分与作品仅用于流程验收，"
    "不代表真实绘澄结果。";

std::string addressPrompt() {
  return "服务地址（如 " + std::string(config::kExampleGatewayURL) +
         "；本机开发可用 http://127.0.0.1:18347）: ";
}

// A gateway that echoes the key in its error message must not get it onto the screen.
std::string withoutKey(std::string text, std::string_view key) {
  if (key.empty()) {
    return text;
  }
  constexpr std::string_view kHidden = "***";
  for (size_t pos = text.find(key); pos != std::string::npos;
       pos = text.find(key, pos + kHidden.size())) {
    text.replace(pos, key.size(), kHidden);
  }
  return text;
}

}  // namespace

Result<std::string> Cli::readLine() {
  std::string line;
  std::string errText;
  // Two bytes beyond the bound, a CR LF line end, still end a line of the greatest length.
  if (!in_.readLine(line, errText, kMaxLineBytes + 2)) {
    return plainError("读取输入失败: " + errText);
  }
  if (line.size() > kMaxLineBytes) {
    std::string_view text = line;
    if (text.ends_with('\n')) {
      text.remove_suffix(1);
    }
    if (text.ends_with('\r')) {
      text.remove_suffix(1);
    }
    if (text.size() > kMaxLineBytes) {
      // The rest of the line stays unread: memory stays bounded whatever the input holds.
      return plainError("读取输入失败: 输入行超过 64 KiB 上限");
    }
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.pop_back();
  }
  return line;
}

Result<std::string> Cli::readKey() {
  std::string key;
  const int fd = stdin_.fd();
  if (platform::isTerminal(fd)) {
    // Straight from the terminal, not through in_: echo must be off while the key is typed.
    auto line = config::readLineNoEcho(fd, [this] {
      // Stopped and continued mid-prompt: what was typed is gone, so is the echo of it.
      stderr_.write(kKeyAgain);
      stderr_.write(kKeyPrompt);
    });
    // The user's Enter was not echoed; end the prompt's line ourselves.
    stderr_.write("\n");
    if (!line) {
      return plainError("读取 Key 失败: " + line.error().text());
    }
    key = util::trim(*line);
  } else {
    auto line = readLine();
    if (!line) {
      return line.error();
    }
    key = util::trim(*line);
  }
  if (auto valid = config::validateKey(key); !valid) {
    return valid.error();
  }
  if (auto exact = config::validateKeyEncoding(key); !exact) {
    return exact.error();
  }
  return key;
}

Outcome Cli::cmdSetup(const Args& args) {
  FlagSet fs = newFlagSet("setup");
  std::string* url = fs.defineString("url", "");
  if (auto err = fs.parse(args)) {
    return usagef(*err);
  }
  if (!fs.args().empty()) {
    return usagef("setup 不接受位置参数");
  }

  std::string address(util::trim(*url));
  if (address.empty()) {
    stderr_.write(addressPrompt());
    LVG_TRY_ASSIGN(auto line, readLine());
    address = util::trim(line);
  }
  auto origin = config::normalizeGatewayURL(address);
  if (!origin) {
    return usagef("服务地址无效: " + origin.error().text());
  }

  stderr_.write(kKeyPrompt);
  LVG_TRY_ASSIGN(auto key, readKey());
  protectSecret(key);

  // Setup proves what the user typed, so it never takes the test transport override.
  LVG_TRY_ASSIGN(auto client, gateway::New(*origin, key, nullptr));
  bool verified = false;
  auto me = client.Request(cancel_, "GET", "/v1/me", nullptr, "");
  if (me) {
    verified = true;
  } else if (me.error().isApi() && (me.error().status == 401 || me.error().status == 403)) {
    // Exit status 1, not 3: the refusal is quoted, the gateway error is not passed on.
    return plainError("网关未接受该 Key（" + withoutKey(me.error().text(), key) + "）；未保存配置");
  } else {
    stderr_.write("警告：暂时无法连接网关验证（" + withoutKey(me.error().text(), key) +
                  "），仍将保存配置。\n");
  }

  LVG_TRY_ASSIGN(auto path, configPath());
  if (auto saved = config::SaveConfig(path, config::Config{*origin, key}); !saved) {
    return saved.error();
  }
  stderr_.write("配置已保存：" + path + "\n");
  if (verified) {
    stderr_.write(std::string(kVerified) + "\n");
  }
  stderr_.write(std::string(kDemoNote) + "\n");
  return ExitStatus::kSuccess;
}

}  // namespace lvg::commands
