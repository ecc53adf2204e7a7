#include "config/config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "config/address.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "util/file.h"
#include "util/fs.h"
#include "util/json_record.h"
#include "util/unicode.h"

namespace lvg::config {

namespace {

using util::Error;
using util::plainError;

constexpr const char* kDirName = "lumivora-gateway";
constexpr const char* kFileName = "client.json";

// The path without its last element, cleaned; "." for a bare file name.
std::string dirPart(std::string_view path) {
  size_t slash = util::lastSeparator(path);
  return util::cleanPath(slash == std::string_view::npos ? std::string_view()
                                                         : path.substr(0, slash + 1));
}

using platform::DirRef;
using platform::FileInfo;
using platform::FileKind;
using platform::Follow;

// Whether the file behind `fd` is owner-only after its mode was set to `asked`. A file system
// whose files all carry one fixed mode (FAT and exFAT through FUSE, bindfs --chmod-ignore,
// drvfs, CIFS) lets chmod succeed and change nothing: the key would be readable by every local
// user. `dir` names the directory in the message.
util::Status keptPrivate(platform::NativeHandle h, unsigned asked, const std::string& dir) {
  FileInfo info;
  if (platform::statOpen(h, info) != 0) {
    return plainError(util::opError("stat", dir, errno));
  }
  if (info.ownerOnly()) {
    return {};
  }
  auto octal = [](unsigned m) {
    std::string digits(4, '0');
    for (size_t i = digits.size(); i-- > 0; m >>= 3) {
      digits[i] = static_cast<char>('0' + (m & 07));
    }
    return digits;
  };
  return plainError(dir + " 所在的文件系统不保留权限设置（设置为 " + octal(asked) + " 后实际为 " +
                    octal(info.mode) + "），无法让 Key 仅当前用户可读；未保存配置");
}

// Opens the directory that holds the configuration file, creating it (and its missing parents)
// owner-only when there is none. Only a directory made here is tightened, and through a
// descriptor opened without following links: a link planted where it was to be made changes
// nothing elsewhere, and the file is then written and renamed relative to the descriptor.
// `rawDir` is the directory part as the kernel resolves it, `dir` the cleaned one for messages.
util::Result<platform::Dir> openConfigDir(const std::string& rawDir, const std::string& dir) {
  FileInfo info;
  if (platform::statAt(DirRef::workingDirectory(), rawDir, Follow::kNo, info) == 0) {
    // An existing directory is used as it is, also behind a symbolic link.
    platform::Dir opened = platform::openDirectory(rawDir);
    if (!opened) {
      return plainError("创建临时配置文件失败: " + util::opError("open", dir, errno));
    }
    return opened;
  }
  if (int err = errno; err != ENOENT) {
    return plainError("无法检查配置目录 " + dir + ": " + util::opError("lstat", dir, err));
  }
  const util::PathTail tail = util::splitLast(rawDir);
  if (auto made = util::mkdirAll(tail.parent, 0700); !made) {
    return plainError("创建配置目录失败: " + made.error().text());
  }
  platform::Dir parent = platform::openDirectory(tail.parent);
  if (!parent) {
    return plainError("创建配置目录失败: " + util::opError("open", tail.parent, errno));
  }
  if (platform::makeDirectory(parent, tail.name, 0700) != 0) {
    int err = errno;
    // A directory that someone else made meanwhile is used like an existing one, but only a
    // real directory: a link in its place is refused.
    platform::Dir existing;
    if (err == EEXIST) {
      existing = platform::openDirectoryAt(parent, tail.name, Follow::kNo);
    }
    if (!existing) {
      return plainError("创建配置目录失败: " + util::opError("mkdir", dir, err));
    }
    return existing;
  }
  platform::Dir made = platform::openDirectoryAt(parent, tail.name, Follow::kNo);
  if (!made) {
    return plainError("收紧配置目录权限失败: " + util::opError("open", dir, errno));
  }
  if (platform::restrictToOwner(made.get(), 0700) != 0) {
    return plainError("收紧配置目录权限失败: " + util::opError("chmod", dir, errno));
  }
  if (auto kept = keptPrivate(made.get(), 0700, dir); !kept) {
    return plainError("收紧配置目录权限失败: " + kept.error().text());
  }
  return made;
}

// Decodes the first JSON value of the content; false when it is not a valid configuration.
bool decodeConfig(std::string_view content, Config& cfg) {
  std::optional<util::json::Value> v = util::json::parseFirst(content);
  return v && util::json::Fields().text("url", &cfg.URL).text("key", &cfg.Key).strict().decode(*v);
}

std::string encodeConfig(const Config& cfg) {
  std::string compact =
      util::json::ObjectWriter().text("url", cfg.URL).text("key", cfg.Key).finish();
  return *util::json::reindent(compact) + "\n";
}

// The user's configuration directory, or the reason there is none.
util::Result<std::string> userConfigDir() {
  std::string why;
  std::string dir = platform::userConfigDir(why);
  if (dir.empty()) {
    return plainError(why);
  }
  return dir;
}

}  // namespace

util::Status validateKeyEncoding(std::string_view key) {
  if (!util::validUtf8(key)) {
    return plainError("Key 含有无效的 UTF-8 字节，无法原样保存到配置文件");
  }
  return {};
}

util::Result<std::string> DefaultConfigPath() {
  auto dir = userConfigDir();
  if (!dir) {
    return plainError("无法确定用户配置目录: " + dir.error().text());
  }
  return util::cleanPath(*dir + "/" + kDirName + "/" + kFileName);
}

util::Result<Config> LoadConfig(const std::string& path) {
  if (path.empty()) {
    return plainError("配置文件路径不能为空");
  }
  const std::string symlinkMsg = "配置文件 " + path + " 是符号链接，拒绝使用";
  const std::string permMsg = "配置文件 " + path + " 权限过宽（应仅当前用户可读写，例如 0600）";
  const std::string readMsg = "无法读取配置文件 " + path;

  const DirRef here = DirRef::workingDirectory();
  FileInfo st;
  if (platform::statAt(here, path, Follow::kNo, st) != 0) {
    return plainError("无法访问配置文件 " + path + "（不存在或不可读）");
  }
  if (st.kind == FileKind::kLink) {
    return plainError(symlinkMsg);
  }
  if (!st.ownerOnly()) {
    return plainError(permMsg);
  }

  if (testhooks::afterLoadPathChecks != nullptr) {
    testhooks::afterLoadPathChecks(path);
  }

  // The checks above are repeated on the open descriptor, so that a path swapped for a
  // symbolic link or loosened in between is still refused. O_NONBLOCK keeps a FIFO from
  // hanging the open.
  platform::File fd = platform::openForReading(here, path, {.noFollow = true, .nonBlocking = true});
  if (!fd) {
    int err = errno;
    FileInfo now;
    bool isLink = err == ELOOP || (platform::statAt(here, path, Follow::kNo, now) == 0 &&
                                   now.kind == FileKind::kLink);
    return plainError(isLink ? symlinkMsg : readMsg);
  }
  FileInfo fst;
  if (platform::statOpen(fd.get(), fst) != 0) {
    return plainError(readMsg);
  }
  if (!fst.ownerOnly()) {
    return plainError(permMsg);
  }
  if (fst.kind != st.kind || fst.kind != FileKind::kRegular) {
    return plainError(readMsg);
  }
  std::string content;
  if (!util::readAll(fd.get(), content, path)) {
    return plainError(readMsg);
  }
  fd.reset();

  Config cfg;
  if (!decodeConfig(content, cfg)) {
    return plainError("配置文件 " + path + " 不是合法的客户端配置");
  }
  auto origin = normalizeGatewayURL(cfg.URL);
  if (!origin) {
    return plainError("配置文件 " + path + " 中的服务地址无效: " + origin.error().text());
  }
  if (auto st2 = validateKey(cfg.Key); !st2) {
    return plainError("配置文件 " + path + " 中的 Key 无效: " + st2.error().text());
  }
  cfg.URL = std::move(*origin);
  return cfg;
}

util::Status SaveConfig(const std::string& path, const Config& given) {
  auto origin = normalizeGatewayURL(given.URL);
  if (!origin) {
    return origin.error();
  }
  if (auto keyOk = validateKey(given.Key); !keyOk) {
    return keyOk.error();
  }
  if (auto exact = validateKeyEncoding(given.Key); !exact) {
    return exact.error();
  }
  Config cfg{std::move(*origin), given.Key};
  if (path.empty()) {
    return plainError("配置文件路径不能为空");
  }

  FileInfo st;
  if (platform::statAt(DirRef::workingDirectory(), path, Follow::kNo, st) != 0) {
    int err = errno;
    if (err != ENOENT) {
      return plainError("无法检查配置文件 " + path + ": " + util::opError("lstat", path, err));
    }
  } else if (st.kind == FileKind::kLink) {
    return plainError("配置文件 " + path + " 是符号链接，拒绝写入");
  }

  // The directory and the file's name as the kernel resolves them; messages show the directory
  // part cleaned.
  const size_t slash = util::lastSeparator(path);
  const std::string rawDir = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string dir = dirPart(path);
  auto opened = openConfigDir(rawDir, dir);
  if (!opened) {
    return opened.error();
  }
  const platform::Dir configDir = std::move(*opened);

  const std::string content = encodeConfig(cfg);

  LVG_TRY_ASSIGN(util::TempFile tmp, util::TempFile::create(dir, ".client-", ".json", configDir),
                 "创建临时配置文件失败: ");
  if (platform::restrictToOwner(tmp.fd(), 0600) != 0) {
    int err = errno;
    return plainError("收紧临时配置权限失败: " + util::opError("chmod", tmp.path(), err));
  }
  // Checked on the descriptor that is written: the mode the file really has, not the one asked.
  if (auto kept = keptPrivate(tmp.fd(), 0600, dir); !kept) {
    return plainError("收紧临时配置权限失败: " + kept.error().text());
  }
  LVG_TRY(tmp.write(content), "写入配置失败: ");
  LVG_TRY(tmp.sync(), "同步配置失败: ");
  LVG_TRY(tmp.close(), "关闭临时配置文件失败: ");
  if (auto renamed = tmp.commitByRename(base); !renamed) {
    int err = renamed.error().errnum;
    // A directory in the way is reported as an existing name, whatever the kernel said.
    FileInfo target;
    if (platform::statAt(configDir, base, Follow::kNo, target) == 0 &&
        target.kind == FileKind::kDirectory) {
      err = EEXIST;
    }
    return plainError("保存配置失败: rename " + tmp.path() + " " + path + ": " +
                      util::sysReason(err));
  }
  // The file itself is flushed already; now its name.
  util::flushDirectory(configDir);
  return {};
}

}  // namespace lvg::config
