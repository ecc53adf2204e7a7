/*
 * Tests LoadConfig, SaveConfig and DefaultConfigPath against a real file system, each fixture test
 * working in its own TempDir. The load tests fix the order of the path checks and their exact
 * messages. They also fix the second round of checks on the open descriptor when
 * testhooks::afterLoadPathChecks swaps the file, which JSON contents decode, and how the stored
 * values are validated. The save tests check the exact bytes written, owner-only modes under
 * several umasks, refusal of symbolic links, that no ".client-*.json" file survives a failure, and
 * that a link planted during directory creation through AfterMkdir is never followed.
 * DefaultConfigPath is driven through XDG_CONFIG_HOME and HOME, outside Apple platforms.
 */
#include "config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/mkdir_hook.h"
#include "support/temp_dir.h"

namespace lvg::config {
namespace {

using testing::AfterMkdir;
using testing::readFile;
using testing::ScopedUmask;
using testing::TempDir;

// "k-" plus 10 digits and 26 letters: printable ASCII above the 32-character minimum that JSON
// writes without escapes.
const std::string kKey = "k-0123456789abcdefghijklmnopqrstuvwxyz";  // 38 characters
const std::string kURL = "https://gateway.example.com";

// Follows SaveConfig's layout: two-space indent, url before key, and a final newline. Values go in
// as raw JSON text, so a caller can pass an escape such as \\t written out.
std::string fileJSON(const std::string& url, const std::string& key) {
  return "{\n  \"url\": \"" + url + "\",\n  \"key\": \"" + key + "\"\n}\n";
}

// 07777 on failure matches no expected mode, so a missing path fails the comparison. lstat gives a
// link its own mode.
mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return 07777;
  }
  return st.st_mode & 07777;
}

// lstat, so a dangling link still counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Names in a directory that look like temporary configuration files.
std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      // The same prefix and suffix that SaveConfig gives TempFile::create, so a temporary file
      // left by a failed save is found.
      if (name.starts_with(".client-") && name.ends_with(".json")) {
        out.push_back(name);
      }
    }
    ::closedir(d);
  }
  return out;
}

// saveError and loadError return "<ok>" on success or the error text. loadError also checks that a
// failure is neither a usage nor an API error; saveError checks only usage.
class ConfigFile : public ::testing::Test {
 protected:
  std::string write(const std::string& content, mode_t mode = 0600) {
    return dir_.write("client.json", content, mode);
  }
  std::string loadError(const std::string& path) {
    auto r = LoadConfig(path);
    if (r.ok()) {
      return "<ok>";
    }
    EXPECT_FALSE(r.error().isUsage());
    EXPECT_FALSE(r.error().isApi());
    return r.error().text();
  }
  std::string saveError(const std::string& path, const Config& cfg) {
    auto st = SaveConfig(path, cfg);
    if (st.ok()) {
      return "<ok>";
    }
    EXPECT_FALSE(st.error().isUsage());
    return st.error().text();
  }

  TempDir dir_;
};

// ---- LoadConfig: path checks in order ----

TEST_F(ConfigFile, LoadEmptyPath) { EXPECT_EQ(loadError(""), "配置文件路径不能为空"); }

// A missing file and a missing parent directory give the same message, since the first lstat fails
// either way.
TEST_F(ConfigFile, LoadMissing) {
  for (const std::string& p : {dir_.file("client.json"), dir_.file("no/such/dir/client.json")}) {
    EXPECT_EQ(loadError(p), "无法访问配置文件 " + p + "（不存在或不可读）");
  }
}

// Any mode without group or other bits is owner-only, so 0400 and 0700 load. A single group or
// other bit is refused, even execute alone (0610, 0601).
TEST_F(ConfigFile, LoadPermissionModes) {
  struct Case {
    mode_t mode;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{0600, true},
                                         {0400, true},
                                         {0700, true},
                                         {0644, false},
                                         {0640, false},
                                         {0604, false},
                                         {0610, false},
                                         {0601, false},
                                         {0666, false}}) {
    std::string p = write(fileJSON(kURL, kKey), c.mode);
    // Confirms the umask did not strip bits, so each case tests the mode it names.
    ASSERT_EQ(modeOf(p), c.mode);
    auto r = LoadConfig(p);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << std::oct << c.mode << ": " << r.error().text();
      EXPECT_EQ(r->URL, kURL);
      EXPECT_EQ(r->Key, kKey);
    } else {
      ASSERT_FALSE(r.ok()) << std::oct << c.mode;
      EXPECT_EQ(r.error().text(), "配置文件 " + p + " 权限过宽（应仅当前用户可读写，例如 0600）");
    }
  }
}

// The lstat check sees the link itself, before anything is opened.
TEST_F(ConfigFile, LoadRefusesSymbolicLinks) {
  std::string target = dir_.write("real.json", fileJSON(kURL, kKey), 0600);
  std::string link = dir_.file("client.json");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(loadError(link), "配置文件 " + link + " 是符号链接，拒绝使用");
  // A dangling link is a link too, and its target's mode does not matter.
  std::string dangling = dir_.file("dangling.json");
  ASSERT_EQ(::symlink(dir_.file("none").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(loadError(dangling), "配置文件 " + dangling + " 是符号链接，拒绝使用");
}

// A 0700 directory passes the mode check but is refused once opened, because it is not a regular
// file. At 0755 the mode check comes first and wins.
TEST_F(ConfigFile, LoadDirectoryAtPath) {
  std::string p = dir_.file("client.json");
  ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
  EXPECT_EQ(loadError(p), "无法读取配置文件 " + p);
  // A directory open to others fails the permission test first.
  ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  EXPECT_EQ(loadError(p), "配置文件 " + p + " 权限过宽（应仅当前用户可读写，例如 0600）");
}

// A plain open of a FIFO waits for a writer. LoadConfig opens without blocking and then refuses
// the FIFO as not regular, so this call returns.
TEST_F(ConfigFile, LoadFifoDoesNotHang) {
  std::string p = dir_.file("client.json");
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  EXPECT_EQ(loadError(p), "无法读取配置文件 " + p);
}

// Mode 0200 is owner-only and passes both mode checks; only the open for reading fails. Root opens
// it anyway, so the test is skipped for root.
TEST_F(ConfigFile, LoadUnreadableByOwner) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads files without read permission";
  }
  std::string p = write(fileJSON(kURL, kKey), 0200);
  EXPECT_EQ(loadError(p), "无法读取配置文件 " + p);
}

// The file is swapped after the path checks and before the open: the open descriptor is
// checked again, so the same messages come back.
class SwappedConfigFile : public ConfigFile {
 protected:
  // The hook is cleared even when a case fails mid-loop, so later tests run without it.
  void TearDown() override { testhooks::afterLoadPathChecks = nullptr; }
};

// afterLoadPathChecks is a plain function pointer and cannot hold a capturing lambda. The current
// action lives in this global, and runSwap forwards to it.
std::function<void(const std::string&)> swapAction;
void runSwap(const std::string& path) { swapAction(path); }

// Each swap runs between the lstat checks and the open. A link fails the no-follow open, a
// loosened mode is caught on the descriptor, and a directory or FIFO opens but is not regular.
// Each of these gets the message it would get without the swap. A removed file fails the open and
// gets the read message.
TEST_F(SwappedConfigFile, SwapsAreRefused) {
  const std::string linked = dir_.write("linked.json", fileJSON("https://linked.example", kKey));
  struct Case {
    std::string name;
    std::function<void(const std::string&)> swap;
    std::string msg;  // "%s" stands for the path
  };
  for (const Case& c : std::vector<Case>{
           {"symbolic link",
            [&](const std::string& p) {
              ::unlink(p.c_str());
              // The name is unlinked first because symlink does not replace an existing name.
              ASSERT_EQ(::symlink(linked.c_str(), p.c_str()), 0);
            },
            "配置文件 %s 是符号链接，拒绝使用"},
           {"loosened", [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0644), 0); },
            "配置文件 %s 权限过宽（应仅当前用户可读写，例如 0600）"},
           {"directory",
            [](const std::string& p) {
              ::unlink(p.c_str());
              ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
            },
            "无法读取配置文件 %s"},
           {"fifo",
            [](const std::string& p) {
              ::unlink(p.c_str());
              ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
            },
            "无法读取配置文件 %s"},
           {"removed", [](const std::string& p) { ::unlink(p.c_str()); }, "无法读取配置文件 %s"},
       }) {
    // A fresh name per case, so what a swap left (a directory, a FIFO) cannot affect the next
    // case.
    std::string p = dir_.file("swap-" + c.name);
    {
      std::ofstream f(p);
      f << fileJSON(kURL, kKey);
    }
    // The mode is set explicitly, since the stream creates the file under the umask.
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    swapAction = c.swap;
    testhooks::afterLoadPathChecks = runSwap;
    std::string msg = c.msg;
    // Substitutes the path for "%s".
    msg.replace(msg.find("%s"), 2, p);
    EXPECT_EQ(loadError(p), msg) << c.name;
    testhooks::afterLoadPathChecks = nullptr;
  }
}

// An unchanged file passes the second check.
TEST_F(SwappedConfigFile, UnchangedFileIsRead) {
  // A swap that does nothing lets the second round of checks pass, so the file loads.
  std::string p = write(fileJSON(kURL, kKey));
  swapAction = [](const std::string&) {};
  testhooks::afterLoadPathChecks = runSwap;
  auto r = LoadConfig(p);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->URL, kURL);
}

// ---- LoadConfig: content ----

TEST_F(ConfigFile, LoadInvalidContent) {
  const std::string url = "\"url\": \"" + kURL + "\"";
  const std::string key = "\"key\": \"" + kKey + "\"";
  // Each content must be refused: empty or truncated text, a value that is not an object, an
  // unknown member even when it is null, a wrong type for url or key, a missing comma, single
  // quotes, or a leading byte order mark.
  for (const std::string& content : std::vector<std::string>{
           "",
           "  \n",
           "{",
           "{" + url + ", " + key,
           "nul",
           "[]",
           "[{" + url + "}]",
           "\"" + kURL + "\"",
           "42",
           "true",
           "{" + url + ", " + key + ", \"comment\": \"x\"}",
           "{" + url + ", " + key + ", \"comment\": null}",
           "{\"uri\": \"" + kURL + "\", " + key + "}",
           "{\"url\": 1, " + key + "}",
           "{" + url + ", \"key\": [\"" + kKey + "\"]}",
           "{" + url + ", \"key\": {}}",
           "{" + url + ", \"key\": true}",
           "{" + url + " " + key + "}",
           "{'url': 'x'}",
           "\xef\xbb\xbf{" + url + ", " + key + "}",
       }) {
    std::string p = write(content);
    EXPECT_EQ(loadError(p), "配置文件 " + p + " 不是合法的客户端配置") << content;
  }
}

TEST_F(ConfigFile, LoadValidContent) {
  struct Case {
    std::string content;
    std::string key;
  };
  // 32 'z's is itself a valid key, so only the duplicate rule decides which key is loaded.
  const std::string other = std::string(32, 'z');
  for (const Case& c : std::vector<Case>{
           {fileJSON(kURL, kKey), kKey},
           // member names without regard to letter case
           {"{\"URL\": \"" + kURL + "\", \"Key\": \"" + kKey + "\"}", kKey},
           {"{\"Url\": \"" + kURL + "\", \"KEY\": \"" + kKey + "\"}", kKey},
           // only the first value is read
           {"{\"url\": \"" + kURL + "\", \"key\": \"" + kKey + "\"} trailing garbage {", kKey},
           {"{\"url\": \"" + kURL + "\", \"key\": \"" + kKey + "\"}{\"url\": 1}", kKey},
           // the last of duplicate members wins
           {"{\"url\": \"" + kURL + "\", \"key\": \"" + other + "\", \"KEY\": \"" + kKey + "\"}",
            kKey},
           // null leaves a member as it was
           {"{\"url\": null, \"url\": \"" + kURL + "\", \"key\": \"" + kKey + "\"}", kKey},
           // escapes are decoded
           {"{\"url\": \"https:\\/\\/gateway.example.com\", \"key\": \"" + kKey + "\\u0026\"}",
            kKey + "&"},
       }) {
    std::string p = write(c.content);
    auto r = LoadConfig(p);
    ASSERT_TRUE(r.ok()) << c.content << ": " << r.error().text();
    EXPECT_EQ(r->URL, kURL);
    EXPECT_EQ(r->Key, c.key);
  }
}

// Content that decodes but holds bad values. A missing or null url or key, and a whole-document
// null, leave empty strings, reported as an empty address or a key of 0 characters.
TEST_F(ConfigFile, LoadRulesOfStoredValues) {
  struct Case {
    std::string content;
    std::string tail;  // after "配置文件 <path> "
  };
  for (const Case& c : std::vector<Case>{
           {"null", "中的服务地址无效: 服务地址不能为空"},
           {"{}", "中的服务地址无效: 服务地址不能为空"},
           {"{\"key\": \"" + kKey + "\"}", "中的服务地址无效: 服务地址不能为空"},
           {fileJSON("http://gateway.example.com", kKey),
            "中的服务地址无效: 明文 HTTP 仅允许本机回环地址（localhost/127.0.0.1/::1）"},
           {fileJSON("https://gateway.example.com/api", kKey),
            "中的服务地址无效: 服务地址必须是站点根路径"},
           {"{\"url\": \"" + kURL + "\"}",
            "中的 Key 无效: Key 至少需要 32 个可打印字符（当前 0 个）"},
           {"{\"url\": \"" + kURL + "\", \"key\": null}",
            "中的 Key 无效: Key 至少需要 32 个可打印字符（当前 0 个）"},
           {fileJSON(kURL, "short"), "中的 Key 无效: Key 至少需要 32 个可打印字符（当前 5 个）"},
           {fileJSON(kURL, kKey + "\\t"), "中的 Key 无效: Key 含有不可打印字符"},
           // the key is tested as stored: white space at its ends is not trimmed away
           {fileJSON(kURL, std::string(31, 'a') + "\\n"), "中的 Key 无效: Key 含有不可打印字符"},
           // the address is tested before the key
           {fileJSON("ftp://x", "short"), "中的服务地址无效: 服务地址必须是 http 或 https"},
       }) {
    std::string p = write(c.content);
    EXPECT_EQ(loadError(p), "配置文件 " + p + " " + c.tail) << c.content;
  }
}

// The returned URL is trimmed and normalised and the key keeps its trailing space, but the file is
// only read: its bytes and its mode stay the same.
TEST_F(ConfigFile, LoadNormalisesAddressWithoutRewriting) {
  const std::string content = fileJSON("  HTTPS://Gateway.Example.com:8443/ ", kKey + " ");
  std::string p = write(content);
  auto r = LoadConfig(p);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->URL, "https://Gateway.Example.com:8443");
  EXPECT_EQ(r->Key, kKey + " ");
  EXPECT_EQ(readFile(p), content);
  EXPECT_EQ(modeOf(p), 0600);
}

// ---- SaveConfig ----

TEST_F(ConfigFile, SaveExactBytesAndReadBack) {
  std::string p = dir_.file("client.json");
  const std::string key = "a&b<c>d\"e\\f/g'h " + std::string(24, 'x') + "绘 ";
  // The scheme is lower-cased and the trailing slash dropped before writing.
  ASSERT_EQ(saveError(p, {"HTTPS://Gateway.Example.com/", key}), "<ok>");
  EXPECT_EQ(readFile(p),
            "{\n"
            "  \"url\": \"https://Gateway.Example.com\",\n"
            "  \"key\": \"a\\u0026b\\u003cc\\u003ed\\\"e\\\\f/g'h " +
                std::string(24, 'x') +
                "绘 \"\n"
                "}\n");
  EXPECT_EQ(modeOf(p), 0600);
  auto r = LoadConfig(p);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->URL, "https://Gateway.Example.com");
  EXPECT_EQ(r->Key, key);
  // A successful save leaves no temporary file behind.
  EXPECT_TRUE(tempFiles(dir_.path()).empty());
}

// Under each umask the new configuration directory is 0700 and the file 0600. The intermediate
// parent "a" gets 0700 minus the mask, because only the last directory is tightened.
TEST_F(ConfigFile, SaveCreatesDirectoriesOwnerOnly) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    ScopedUmask um(mask);
    std::string base = dir_.file("m" + std::to_string(mask));
    std::string dir = base + "/a/lumivora-gateway";
    std::string p = dir + "/client.json";
    ASSERT_EQ(saveError(p, {kURL, kKey}), "<ok>");
    EXPECT_EQ(modeOf(dir), 0700) << std::oct << mask;
    EXPECT_EQ(modeOf(p), 0600) << std::oct << mask;
    // Parents are created with 0700 under the mask.
    EXPECT_EQ(modeOf(base + "/a"), 0700 & ~mask) << std::oct << mask;
    auto r = LoadConfig(p);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Key, kKey);
  }
}

// A mask that takes owner bits away still leaves the new configuration directory at exactly
// 0700, and a usual mask gives it no more.
TEST_F(ConfigFile, SaveDirectoryModeIgnoresTheMask) {
  // Under 0277, mkdir alone would give 0700 & ~0277 = 0500 and the file 0400; tightening through
  // the descriptor brings them back to 0700 and 0600.
  for (mode_t mask : {mode_t{0277}, mode_t{022}}) {
    SCOPED_TRACE(std::to_string(mask));
    std::string dir = dir_.file("d" + std::to_string(mask));
    std::string p = dir + "/client.json";
    {
      // The umask applies to the save only; the mode checks and LoadConfig run under the previous
      // mask.
      ScopedUmask um(mask);
      ASSERT_EQ(saveError(p, {kURL, kKey}), "<ok>");
    }
    EXPECT_EQ(modeOf(dir), 0700) << std::oct << mask;
    EXPECT_EQ(modeOf(p), 0600) << std::oct << mask;
    auto r = LoadConfig(p);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Key, kKey);
  }
}

// An existing directory is used as it is, even at 0755. An existing 0644 file is replaced by the
// renamed 0600 temporary file.
TEST_F(ConfigFile, SaveReplacesLooseFileAndLeavesDirectoryAlone) {
  ScopedUmask um(022);
  std::string dir = dir_.file("conf");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  std::string p = dir + "/client.json";
  ASSERT_EQ(::close(::open(p.c_str(), O_WRONLY | O_CREAT, 0644)), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  ASSERT_EQ(saveError(p, {"http://localhost:8080/", kKey}), "<ok>");
  EXPECT_EQ(modeOf(p), 0600);
  EXPECT_EQ(modeOf(dir), 0755);
  EXPECT_EQ(readFile(p), fileJSON("http://localhost:8080", kKey));
  // A second save replaces the first.
  ASSERT_EQ(saveError(p, {"http://[::1]:9", kKey + "2"}), "<ok>");
  EXPECT_EQ(readFile(p), fileJSON("http://[::1]:9", kKey + "2"));
  EXPECT_TRUE(tempFiles(dir).empty());
}

// The lstat check refuses the link before any directory is opened or temporary file made. So no
// target, no temporary file and no directory the target needs appears.
TEST_F(ConfigFile, SaveRefusesSymbolicLinkAndCreatesNothing) {
  std::string target = dir_.file("target.json");
  std::string link = dir_.file("client.json");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(saveError(link, {kURL, kKey}), "配置文件 " + link + " 是符号链接，拒绝写入");
  EXPECT_FALSE(exists(target));
  EXPECT_TRUE(tempFiles(dir_.path()).empty());

  // Through a link to an existing file: the file is left as it was.
  std::string real = dir_.write("real.json", "old", 0600);
  std::string link2 = dir_.file("other.json");
  ASSERT_EQ(::symlink(real.c_str(), link2.c_str()), 0);
  EXPECT_EQ(saveError(link2, {kURL, kKey}), "配置文件 " + link2 + " 是符号链接，拒绝写入");
  EXPECT_EQ(readFile(real), "old");

  // A missing directory behind a refused link is not created either.
  std::string link3 = dir_.file("third.json");
  ASSERT_EQ(::symlink(dir_.file("nodir/x.json").c_str(), link3.c_str()), 0);
  EXPECT_EQ(saveError(link3, {kURL, kKey}), "配置文件 " + link3 + " 是符号链接，拒绝写入");
  EXPECT_FALSE(exists(dir_.file("nodir")));
}

// Address, key and key encoding are all checked before the path. An empty path therefore reports
// the first rule that fails, and the address comes before the key, as the credentials case shows.
TEST_F(ConfigFile, SaveRulesComeBeforeThePath) {
  struct Case {
    std::string url;
    std::string key;
    std::string msg;
  };
  for (const Case& c : std::vector<Case>{
           {"", kKey, "服务地址不能为空"},
           {"http://gateway.example.com", kKey,
            "明文 HTTP 仅允许本机回环地址（localhost/127.0.0.1/::1）"},
           {"https://u@h", "short", "服务地址不允许携带凭据"},
           {kURL, "short", "Key 至少需要 32 个可打印字符（当前 5 个）"},
           {kURL, kKey + "\t", "Key 含有不可打印字符"},
           // Bytes that the UTF-8 file cannot hold would come back as U+FFFD.
           {kURL, kKey + "\xff", "Key 含有无效的 UTF-8 字节，无法原样保存到配置文件"},
           {kURL, kKey + "\xe7\xbb", "Key 含有无效的 UTF-8 字节，无法原样保存到配置文件"},
           {kURL, kKey, "配置文件路径不能为空"},
       }) {
    EXPECT_EQ(saveError("", {c.url, c.key}), c.msg) << c.url;
  }
  // The key is stored as given, not trimmed; a key that only passes after trimming is refused.
  EXPECT_EQ(saveError(dir_.file("client.json"), {kURL, " " + std::string(30, 'a') + "\n"}),
            "Key 含有不可打印字符");
  // Nothing is written when the key is refused.
  EXPECT_FALSE(exists(dir_.file("client.json")));
}

// What happens to the configuration directory in the moment after SaveConfig creates it (or one
// of its parents): only a directory that this save made is tightened, never one behind a link,
// and the file is written only where that directory is.
TEST_F(ConfigFile, DirectoryCreationDoesNotFollowAPlantedLink) {
  struct Case {
    std::string name;
    std::string after;  // the directory whose creation triggers the action
    bool link;          // plant a link to the other directory, or make a real directory
    std::string error;  // empty: the save succeeds
  };
  // In "swapped", "conf" is renamed aside right after it is made and a link takes its name, so the
  // no-follow open fails. In "early-link", the link appears once the parent is made, so mkdir
  // fails with EEXIST and the link is not opened. In "early-dir", a real 0755 directory is used
  // without being tightened.
  const Case cases[] = {
      // Swapped for a link right after it was made.
      {"swapped", "conf", true, "收紧配置目录权限失败: open {dir}: not a directory"},
      // A link that appears before it is made.
      {"early-link", "early-link", true, "创建配置目录失败: mkdir {dir}: file exists"},
      // A real directory that someone else makes first is used as it is.
      {"early-dir", "early-dir", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory a followed link would lead into; it must stay 0755 and empty.
    const std::string other = dir_.file(c.name + "-other");
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(other.c_str(), 0755), 0);
    const std::string dir = dir_.file(c.name + "/conf");
    const std::string p = dir + "/client.json";
    // The action is tied to the directory named by c.after, and fired() confirms it ran.
    AfterMkdir act(c.after, [&] {
      if (c.after == "conf") {
        // Moves the directory just made out of the way so its name is free for the link.
        ASSERT_EQ(::rename(dir.c_str(), dir_.file(c.name + "/aside").c_str()), 0);
      }
      if (c.link) {
        ASSERT_EQ(::symlink(other.c_str(), dir.c_str()), 0);
      } else {
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
      }
    });
    std::string err = saveError(p, {kURL, kKey});
    EXPECT_TRUE(act.fired());
    if (c.error.empty()) {
      EXPECT_EQ(err, "<ok>");
      // The directory made by the other party keeps 0755, since only a directory this save made is
      // tightened.
      EXPECT_EQ(modeOf(dir), 0755);
      EXPECT_EQ(readFile(p), fileJSON(kURL, kKey));
    } else {
      std::string want = c.error;
      want.replace(want.find("{dir}"), 5, dir);
      EXPECT_EQ(err, want);
    }
    EXPECT_EQ(modeOf(other), 0755);
    EXPECT_TRUE(std::filesystem::is_empty(other));
  }
}

// A directory at the path passes the lstat check, which refuses only links, so the rename fails.
// SaveConfig reports EEXIST whenever a directory is in the way, so both the non-empty and the
// empty case end in "file exists", and the temporary file is removed.
TEST_F(ConfigFile, FailedRenameLeavesNoTemporaryFile) {
  // A non-empty directory at the path passes the checks; the rename onto it fails.
  std::string p = dir_.file("client.json");
  ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
  dir_.write("client.json/inside", "x");
  std::string err = saveError(p, {kURL, kKey});
  EXPECT_TRUE(err.starts_with("保存配置失败: rename " + dir_.path() + "/.client-")) << err;
  EXPECT_TRUE(err.ends_with(" " + p + ": file exists")) << err;
  EXPECT_TRUE(tempFiles(dir_.path()).empty());

  // An empty directory is not replaced either.
  std::string q = dir_.file("empty.json");
  ASSERT_EQ(::mkdir(q.c_str(), 0700), 0);
  std::string emptyErr = saveError(q, {kURL, kKey});
  EXPECT_TRUE(emptyErr.starts_with("保存配置失败: ")) << emptyErr;
  EXPECT_TRUE(emptyErr.ends_with(" " + q + ": file exists")) << emptyErr;
  EXPECT_TRUE(tempFiles(dir_.path()).empty());
}

// A write that fails (here: beyond the file size limit) removes the temporary file and leaves
// the existing configuration as it was.
TEST_F(ConfigFile, FailedWriteLeavesNoTemporaryFile) {
  std::string p = write("old");
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string err = saveError(p, {kURL, kKey});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(err.starts_with("写入配置失败: write " + dir_.path() + "/.client-")) << err;
  EXPECT_TRUE(err.ends_with(".json: file too large")) << err;
  EXPECT_TRUE(tempFiles(dir_.path()).empty());
  EXPECT_EQ(readFile(p), "old");
}

// A regular file used as a directory makes the first lstat fail with ENOTDIR rather than ENOENT,
// so the save stops before creating anything. The same holds one level deeper.
TEST_F(ConfigFile, SaveUnderAFileFailsTheTargetCheck) {
  std::string file = dir_.write("plain", "x");
  std::string p = file + "/client.json";
  EXPECT_EQ(saveError(p, {kURL, kKey}),
            "无法检查配置文件 " + p + ": lstat " + p + ": not a directory");
  std::string deeper = file + "/sub/client.json";
  EXPECT_EQ(saveError(deeper, {kURL, kKey}),
            "无法检查配置文件 " + deeper + ": lstat " + deeper + ": not a directory");
}

// Mode 0500 lets the directory be opened but not written, so making the temporary file fails with
// EACCES. Root bypasses this and is skipped.
TEST_F(ConfigFile, SaveIntoUnwritableDirectory) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root writes into read-only directories";
  }
  std::string dir = dir_.file("ro");
  ASSERT_EQ(::mkdir(dir.c_str(), 0500), 0);
  std::string err = saveError(dir + "/client.json", {kURL, kKey});
  EXPECT_TRUE(err.starts_with("创建临时配置文件失败: open " + dir + "/.client-")) << err;
  EXPECT_TRUE(err.ends_with(".json: permission denied")) << err;
}

// A bare file name lies in the working directory ("." is the directory part).
TEST_F(ConfigFile, SaveAndLoadBareFileName) {
  // The working directory belongs to the whole process, so every result is collected and the
  // directory restored before any ASSERT can end the test.
  std::string old = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  // For a bare name both the raw and the cleaned directory part are ".".
  auto saved = SaveConfig("bare.json", {kURL + "/", kKey});
  auto loaded = LoadConfig("bare.json");
  std::vector<std::string> temps = tempFiles(".");
  ASSERT_EQ(::chdir(old.c_str()), 0);
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->URL, kURL);
  EXPECT_TRUE(temps.empty());
  EXPECT_EQ(modeOf(dir_.file("bare.json")), 0600);
}

// ---- DefaultConfigPath ----

// Sets or unsets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  // The old value is taken before the change, and an unset variable is remembered as nullopt, so
  // the destructor restores either state.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Points at the caller's string, which must outlive the object; every use here passes a literal.
  const char* name_;
  std::optional<std::string> old_;
};

#ifndef __APPLE__
// HOME plus ".config" is used when XDG_CONFIG_HOME is unset, empty or relative. Results are
// cleaned of doubled slashes, "." and trailing slashes. With neither variable usable the result is
// an error whose reason follows the prefix.
TEST(ConfigFilePath, DefaultPath) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string path;  // empty: an error
  };
  for (const Case& c : std::vector<Case>{
           {"/xdg/conf", "/home/u", "/xdg/conf/lumivora-gateway/client.json"},
           {"/xdg//conf/./", "/home/u", "/xdg/conf/lumivora-gateway/client.json"},
           {std::nullopt, "/home/u", "/home/u/.config/lumivora-gateway/client.json"},
           {"", "/home/u/", "/home/u/.config/lumivora-gateway/client.json"},
           {"relative/conf", "/home/u", "/home/u/.config/lumivora-gateway/client.json"},
           {"/xdg", std::nullopt, "/xdg/lumivora-gateway/client.json"},
           {std::nullopt, std::nullopt, ""},
           {"", "", ""},
           {"relative", std::nullopt, ""},
       }) {
    // Both variables are restored in reverse order at the end of each iteration.
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto r = DefaultConfigPath();
    if (c.path.empty()) {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_TRUE(r.error().text().starts_with("无法确定用户配置目录: ")) << r.error().text();
      // The reason after the prefix must not be empty.
      EXPECT_GT(r.error().text().size(), std::string("无法确定用户配置目录: ").size());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.path);
    }
  }
}
#endif

}  // namespace
}  // namespace lvg::config
