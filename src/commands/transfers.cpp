// upload and download: the command lines around the transfer operations.
#include "commands/cli.h"
#include "commands/flags.h"
#include "commands/output.h"
#include "transfer/download.h"
#include "transfer/upload.h"
#include "util/scope_guard.h"
#include "util/unicode.h"

namespace lvg::commands {

Outcome Cli::cmdUpload(const Args& args) {
  if (args.size() != 1 || util::isBlank(args[0])) {
    return usagef("用法：lvg upload <文件路径>");
  }
  LVG_TRY_ASSIGN(auto client, loadClient());
  // Progress starts only after the usage check and the client load have succeeded; the guard stops
  // it on every later return, a failed upload included.
  progress_.start();
  util::ScopeGuard stopProgress([this] { progress_.stop(); });
  LVG_TRY_ASSIGN(auto doc, transfer::uploadFile(client, cancel_, args[0], gateway::kUploadDeadline,
                                                &progress_));
  print(doc);
  return ExitStatus::kSuccess;
}

Outcome Cli::cmdDownload(const Args& args) {
  FlagSet fs = newFlagSet("download");
  std::string* output = fs.defineString("output", "");
  auto [flagArgs, positional] = splitCommandArgs(fs, args);
  if (auto err = fs.parse(flagArgs)) {
    return usagef(*err);
  }
  if (positional.size() != 1 || util::isBlank(positional[0])) {
    return usagef("用法：lvg download <作品ID> --output <目标文件>");
  }
  // Checked after the positional ID, so a missing ID shows the full usage line first.
  if (util::isBlank(*output)) {
    return usagef("--output 为必填参数");
  }
  LVG_TRY_ASSIGN(auto client, loadClient());
  progress_.start();
  util::ScopeGuard stopProgress([this] { progress_.stop(); });
  LVG_TRY_ASSIGN(auto receipt,
                 transfer::fetchArtifact(client, cancel_, positional[0], *output, &progress_));
  // Recorded only once `fetchArtifact` has returned a receipt; a failed download returns above and
  // leaves `savedArtifact_` untouched.
  savedArtifact_ = receipt.Path;
  // The receipt is printed as JSON, in the same way as the other commands' documents.
  print(marshalJSON(receipt));
  return ExitStatus::kSuccess;
}

}  // namespace lvg::commands
