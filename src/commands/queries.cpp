/*
 * Builds paged query paths and runs the query commands. Each command parses its flags and rejects
 * extra arguments before loading the configuration, then prints the gateway's document.
 * notifications hands a leading "read" to a subcommand that POSTs instead of listing.
 */
#include "commands/queries.h"

#include "commands/cli.h"
#include "commands/flags.h"
#include "commands/operations.h"
#include "commands/output.h"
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
    // The separator goes in only when limit was added. For example, (20, 40) gives
    // limit=20&offset=40 and (-1, 0) gives offset=0.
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

namespace lvg::commands {
namespace {

constexpr char kNoExtraArgs[] = "该命令不需要额外参数";

}  // namespace

Outcome Cli::cmdSimpleGet(const Args& args, std::string_view path) {
  FlagSet fs = newFlagSet("lvg");
  if (auto err = fs.parse(args)) {
    return usagef(*err);
  }
  if (!fs.args().empty()) {
    return usagef(kNoExtraArgs);
  }
  // The configuration is loaded only after the usage checks pass, so usage errors never depend on
  // it.
  LVG_TRY_ASSIGN(auto client, loadClient());
  LVG_TRY_ASSIGN(auto data, fetchDocument(client, cancel_, path));
  print(data);
  return ExitStatus::kSuccess;
}

Outcome Cli::cmdList(const Args& args, std::string_view path) {
  FlagSet fs = newFlagSet("lvg");
  int64_t* limit = fs.defineInt("limit", -1);
  int64_t* offset = fs.defineInt("offset", -1);
  if (auto err = fs.parse(args)) {
    return usagef(*err);
  }
  if (!fs.args().empty()) {
    return usagef(kNoExtraArgs);
  }
  // -1 is the flag default meaning not given, so only values below it are rejected, and an
  // explicit --limit -1 acts as if it were absent.
  if (*limit < -1 || *offset < -1) {
    return usagef("--limit 与 --offset 必须是非负整数");
  }
  LVG_TRY_ASSIGN(auto client, loadClient());
  LVG_TRY_ASSIGN(auto data, fetchPage(client, cancel_, path, *limit, *offset));
  print(data);
  return ExitStatus::kSuccess;
}

Outcome Cli::cmdNotifications(const Args& args) {
  // Only an exact lowercase "read" as the first argument selects the subcommand; after flags,
  // "read" counts as an extra argument.
  if (!args.empty() && args.front() == "read") {
    return cmdNotificationRead(Args(args.begin() + 1, args.end()));
  }
  return cmdList(args, "/v1/notifications");
}

Outcome Cli::cmdNotificationRead(const Args& args) {
  // No options here: whatever follows "read" is the ID, even "--limit".
  if (args.size() != 1 || util::isBlank(args[0])) {
    return usagef("用法：lvg notifications read <通知ID>");
  }
  LVG_TRY_ASSIGN(auto client, loadClient());
  LVG_TRY_ASSIGN(auto data, markNotificationRead(client, cancel_, args[0]));
  print(data);
  return ExitStatus::kSuccess;
}

}  // namespace lvg::commands
