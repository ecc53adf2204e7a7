// install-skill: writes the built-in SKILL.md into a new directory of the user's choice and
// touches nothing else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"
#include "cli/run.h"
#include "commands/skill_document.h"
#include "util/fs.h"
#include "util/unicode.h"

namespace lvg::cli {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0644;

// Creates path and every missing parent with `mode` (less the umask). An existing directory
// (also behind a symbolic link) is accepted, as is one that appears concurrently.
Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return plainError(util::opError("mkdir", path, ENOTDIR));
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') {
    --i;
  }
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') {
    --j;
  }
  if (j > 1) {
    if (auto st2 = mkdirAll(path.substr(0, j - 1), mode); !st2) {
      return st2;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    return plainError(util::opError("mkdir", path, err));
  }
  return {};
}

// Creates `path` anew (never through a link, never over an existing file) and writes data.
Status writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    return plainError(util::opError("open", path, errno));
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      int err = errno;
      ::close(fd);
      return plainError(util::opError("write", path, err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    return plainError(util::opError("close", path, errno));
  }
  return {};
}

}  // namespace

int Cli::cmdInstallSkill(const Args& args) {
  FlagSet fs = newFlagSet("install-skill");
  std::string* directory =
      fs.defineString("directory", "", "要新建的 Skill 安装目录（必须不存在）");
  if (auto err = fs.parse(args)) {
    return fail(usagef(*err));
  }
  if (!fs.args().empty()) {
    return fail(usagef("install-skill 不接受位置参数"));
  }
  if (util::isBlank(*directory)) {
    return fail(usagef("--directory 为必填参数"));
  }
  // The value is used as typed: untrimmed, relative to the current directory, no ~ expansion.
  const std::string dir = *directory;

  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) {
    return fail(usagef("目录 " + dir + " 已存在：为避免覆盖既有内容，请换一个新目录"));
  }
  if (int err = errno; err != ENOENT) {
    return fail(plainError("无法检查目录 " + dir + ": " + util::opError("lstat", dir, err)));
  }

  if (auto made = mkdirAll(dir, kDirMode); !made) {
    return fail(plainError("创建目录失败: " + made.error().text()));
  }
  // The umask may have taken bits away, or the mode may have been wider; the directory itself
  // ends up owner-only either way.
  if (::chmod(dir.c_str(), kDirMode) != 0) {
    return fail(plainError("收紧目录权限失败: " + util::opError("chmod", dir, errno)));
  }

  const std::string file = util::cleanPath(dir + "/SKILL.md");
  if (auto written = writeNewFile(file, commands::kSkillDocument, kFileMode); !written) {
    // Only an empty directory goes; a partly written file is left for the user to see.
    ::rmdir(dir.c_str());
    return fail(plainError("写入 SKILL.md 失败: " + written.error().text()));
  }

  stderr_.write("已安装 Skill 文档：" + file +
                "\n（只创建了该新目录与其中的 SKILL.md，未扫描或修改任何 Agent 配置。）\n");
  return 0;
}

}  // namespace lvg::cli
