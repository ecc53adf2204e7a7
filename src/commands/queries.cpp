#include "commands/queries.h"

#include "cli/flags.h"
#include "cli/output.h"
#include "cli/run.h"
#include "gateway/client.h"
#include "util/escape.h"
#include "util/unicode.h"

namespace lvg::commands {

std::string pageQuery(std::string_view path, int64_t limit, int64_t offset) {
  std::string query;
  if (limit >= 0) {
    query += "limit=" + std::to_string(limit);
  }
  if (offset >= 0) {
    query += query.empty() ? "" : "&";
    query += "offset=" + std::to_string(offset);
  }
  std::string out(path);
  if (!query.empty()) {
    out += "?" + query;
  }
  return out;
}

}  // namespace lvg::commands

namespace lvg::cli {
namespace {

constexpr char kNoExtraArgs[] = "该命令不需要额外参数";

}  // namespace

int Cli::cmdSimpleGet(const Args& args, std::string_view path) {
  FlagSet fs = newFlagSet("lvg");
  if (auto err = fs.parse(args)) {
    return fail(usagef(*err));
  }
  if (!fs.args().empty()) {
    return fail(usagef(kNoExtraArgs));
  }
  auto client = loadClient();
  if (!client) {
    return fail(client.error());
  }
  auto data = client->Request(ctx_, "GET", path, nullptr, "");
  if (!data) {
    return fail(data.error());
  }
  printJSON(stdout_, *data, secret_);
  return 0;
}

int Cli::cmdList(const Args& args, std::string_view path) {
  FlagSet fs = newFlagSet("lvg");
  int64_t* limit = fs.defineInt("limit", -1, "返回条数（缺省由网关决定）");
  int64_t* offset = fs.defineInt("offset", -1, "跳过条数");
  if (auto err = fs.parse(args)) {
    return fail(usagef(*err));
  }
  if (!fs.args().empty()) {
    return fail(usagef(kNoExtraArgs));
  }
  if (*limit < -1 || *offset < -1) {
    return fail(usagef("--limit 与 --offset 必须是非负整数"));
  }
  auto client = loadClient();
  if (!client) {
    return fail(client.error());
  }
  auto data = client->Request(ctx_, "GET", commands::pageQuery(path, *limit, *offset), nullptr, "");
  if (!data) {
    return fail(data.error());
  }
  printJSON(stdout_, *data, secret_);
  return 0;
}

int Cli::cmdNotifications(const Args& args) {
  if (!args.empty() && args.front() == "read") {
    return cmdNotificationRead(Args(args.begin() + 1, args.end()));
  }
  return cmdList(args, "/v1/notifications");
}

int Cli::cmdNotificationRead(const Args& args) {
  // No options here: whatever follows "read" is the ID, even "--limit".
  if (args.size() != 1 || util::isBlank(args[0])) {
    return fail(usagef("用法：lvg notifications read <通知ID>"));
  }
  auto client = loadClient();
  if (!client) {
    return fail(client.error());
  }
  const std::string path = "/v1/notifications/" + util::escapePathSegment(args[0]) + "/read";
  const std::string body = "{}";
  auto data = client->Request(ctx_, "POST", path, &body, "");
  if (!data) {
    return fail(data.error());
  }
  printJSON(stdout_, *data, secret_);
  return 0;
}

}  // namespace lvg::cli
