// install-skill: writes the built-in SKILL.md into a new directory of the user's choice and
// touches nothing else.
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "commands/cli.h"
#include "commands/flags.h"
#include "commands/skill_document.h"
#include "platform/files.h"
#include "util/file.h"
#include "util/fs.h"
#include "util/unicode.h"

namespace lvg::commands {
namespace {

using platform::DirRef;
using platform::FileInfo;
using platform::Follow;

constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0644;
constexpr const char* kFileName = "SKILL.md";

// Creates `name` anew inside the open directory `dir` (never through a link, never over an
// existing file) and writes data. A file this call created but could not complete is removed:
// half a skill document would tell an agent half the rules. `shown` names it in messages.
Status writeNewFile(DirRef dir, const std::string& name, const std::string& shown,
                    std::string_view data, unsigned mode) {
  platform::File fd = platform::createExclusive(dir, name, mode);
  if (!fd) {
    return plainError(util::opError("open", shown, errno));
  }
  Status written = util::writeAll(fd.get(), data, shown);
  if (written && platform::flushToStableStorage(fd.get()) != 0) {
    written = util::sysError("sync", shown, errno);
  }
  if (written) {
    if (int err = fd.close(); err != 0) {
      written = util::sysError("close", shown, err);
    }
  }
  if (!written) {
    platform::removeFile(dir, name);
  }
  return written;
}

// Removes the directory `name` of `parent` if it is still the one open as `dir` and empty.
void removeIfEmpty(DirRef parent, const std::string& name, const platform::Dir& dir) {
  FileInfo made;
  FileInfo now;
  if (platform::statOpen(dir.get(), made) == 0 &&
      platform::statAt(parent, name, Follow::kNo, now) == 0 && made.sameFile(now)) {
    platform::removeDirectory(parent, name);
  }
}

}  // namespace

Outcome Cli::cmdInstallSkill(const Args& args) {
  FlagSet fs = newFlagSet("install-skill");
  std::string* directory = fs.defineString("directory", "");
  if (auto err = fs.parse(args)) {
    return usagef(*err);
  }
  if (!fs.args().empty()) {
    return usagef("install-skill 不接受位置参数");
  }
  if (util::isBlank(*directory)) {
    return usagef("--directory 为必填参数");
  }
  // The value is used as typed: untrimmed, relative to the current directory, no ~ expansion.
  const std::string dir = *directory;

  FileInfo st;
  if (platform::statAt(DirRef::workingDirectory(), dir, Follow::kNo, st) == 0) {
    return usagef("目录 " + dir + " 已存在：为避免覆盖既有内容，请换一个新目录");
  }
  if (int err = errno; err != ENOENT) {
    return plainError("无法检查目录 " + dir + ": " + util::opError("lstat", dir, err));
  }

  // Only the last element is made by this call, and everything after its creation goes through
  // a descriptor of it, so a link planted in its place leads nowhere. A path ending in ".."
  // names a directory that exists as soon as its parents do.
  const util::PathTail tail = util::splitLast(dir);
  if (tail.name == ".." || tail.name == "." || tail.name.empty()) {
    return usagef("目录 " + dir + " 已存在：为避免覆盖既有内容，请换一个新目录");
  }
  if (auto made = util::mkdirAll(tail.parent, kDirMode); !made) {
    return plainError("创建目录失败: " + made.error().text());
  }
  const platform::Dir parent = platform::openDirectory(tail.parent);
  if (!parent) {
    return plainError("创建目录失败: " + util::opError("open", tail.parent, errno));
  }
  if (platform::makeDirectory(parent, tail.name, kDirMode) != 0) {
    return plainError("创建目录失败: " + util::opError("mkdir", dir, errno));
  }
  const platform::Dir made = platform::openDirectoryAt(parent, tail.name, Follow::kNo);
  if (!made) {
    return plainError("收紧目录权限失败: " + util::opError("open", dir, errno));
  }
  // The umask may have taken bits away, or the mode may have been wider; the directory itself
  // ends up owner-only either way.
  if (platform::restrictToOwner(made.get(), kDirMode) != 0) {
    return plainError("收紧目录权限失败: " + util::opError("chmod", dir, errno));
  }

  const std::string file = util::cleanPath(dir + "/" + kFileName);
  if (auto written = writeNewFile(made, kFileName, file, commands::kSkillDocument, kFileMode);
      !written) {
    removeIfEmpty(parent, tail.name, made);
    return plainError("写入 SKILL.md 失败: " + written.error().text());
  }
  // The document is on stable storage; now its name in the new directory, then the new
  // directory's name in its parent.
  util::flushDirectory(made);
  util::flushDirectory(parent);

  stderr_.write("已安装 Skill 文档：" + file +
                "\n（只创建了该新目录与其中的 SKILL.md，未扫描或修改任何 Agent 配置。）\n");
  return ExitStatus::kSuccess;
}

}  // namespace lvg::commands
