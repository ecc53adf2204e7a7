/*
 * Checks the built-in skill document and the install-skill command from the outside. The command
 * runs through runLvg, and tests compare its exit status, stdout, stderr and the files it leaves.
 * The document tests fix its size, encoding, 31-line layout and the command spans on given lines.
 * The install tests vary the umask and the spelling of the directory path. They also cover
 * refusals that must create nothing, and AfterMkdir hooks that plant a file or swap in a link
 * right after the new directory is made. Modes and existence are read with lstat, so links are
 * inspected rather than followed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/skill_document.h"
#include "support/mkdir_hook.h"
#include "support/runner.h"
#include "support/temp_dir.h"
#include "util/unicode.h"

namespace lvg::commands {
namespace {

using testing::AfterMkdir;
using testing::readFile;
using testing::runLvg;
using testing::ScopedUmask;
using testing::TempDir;

// This is the success text that cmdInstallSkill writes to stderr, starting at the newline.
const std::string kNoteTail =
    "\n（只创建了该新目录与其中的 SKILL.md，未扫描或修改任何 Agent 配置。）\n";

std::string successNote(const std::string& file) {
  return "已安装 Skill 文档：" + file + kNoteTail;
}

// Keeps setuid, setgid and sticky bits as well as permissions. On failure it returns all ones,
// which never equals an expected mode.
mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return static_cast<mode_t>(-1);
  }
  return st.st_mode & 07777;
}

// lstat makes a dangling symbolic link count as existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Splits on '\n'. The final newline does not add an empty last entry, so a document of 31
// newline-terminated lines gives 31 entries.
std::vector<std::string_view> lines(std::string_view doc) {
  std::vector<std::string_view> out;
  while (!doc.empty()) {
    size_t nl = doc.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back(doc);
      break;
    }
    out.push_back(doc.substr(0, nl));
    doc.remove_prefix(nl + 1);
  }
  return out;
}

// Changes the working directory of the whole process and restores it on scope exit. This lets
// relative --directory values resolve inside the temporary directory.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Size bounds are in bytes, not characters. Indices into l are 0-based, while the loops below use
// 1-based line numbers and subtract one.
TEST(SkillDocument, Layout) {
  std::string_view doc = kSkillDocument;
  EXPECT_GE(doc.size(), 2560u);
  EXPECT_LE(doc.size(), 4096u);
  EXPECT_TRUE(util::validUtf8(doc));
  ASSERT_TRUE(doc.ends_with("\n"));
  EXPECT_FALSE(doc.ends_with("\n\n"));
  EXPECT_EQ(doc.find('\r'), std::string_view::npos);

  // The exact count of 31 guarantees that every fixed index below exists.
  auto l = lines(doc);
  ASSERT_EQ(l.size(), 31u);
  EXPECT_EQ(l[0], "---");
  EXPECT_EQ(l[1], "name: lumivora-gateway");
  EXPECT_EQ(
      l[2],
      "description: "
      "通过用户自己的绘澄网关查询模型与积分、确认报价、提交异步图片或视频任务，并继续查询和下载"
      "原任务。只使用网关 Key，不访问绘澄账号。");
  EXPECT_EQ(l[3], "---");
  EXPECT_EQ(l[5], "# 绘澄网关");
  EXPECT_EQ(l[9], "## 接入");
  EXPECT_EQ(l[15], "## 提交与继续任务");
  EXPECT_EQ(l[26], "## 作品与隐私");
  // These blank lines separate the front matter, headings and paragraphs.
  for (int n : {5, 7, 9, 11, 15, 17, 26, 28, 30}) {
    EXPECT_EQ(l[n - 1], "") << "line " << n;
  }
  for (int n : {8, 29, 31}) {
    EXPECT_FALSE(util::isBlank(l[n - 1])) << "line " << n;
    EXPECT_FALSE(l[n - 1].starts_with("#") || l[n - 1].starts_with("-")) << "line " << n;
  }
  EXPECT_TRUE(l[11].starts_with("1. "));
  EXPECT_TRUE(l[12].starts_with("2. "));
  EXPECT_TRUE(l[13].starts_with("3. "));
  for (int n = 18; n <= 25; ++n) {
    EXPECT_TRUE(l[n - 1].starts_with("- ")) << "line " << n;
  }
}

// Each span must appear somewhere on its 1-based line. Several spans may share a line.
TEST(SkillDocument, CodeSpansInTheirSections) {
  auto l = lines(kSkillDocument);
  ASSERT_EQ(l.size(), 31u);
  struct Span {
    int line;
    std::string_view code;
  };
  const Span spans[] = {
      {8, "`lvg`"},
      {12, "`lvg setup`"},
      {13, "`lvg me`"},
      {13, "`lvg models`"},
      {18, "`lvg quote --model <模型ID> --prompt-file <文件>`"},
      {18, "`--resolution 2k`"},
      {18, "`--duration 5`"},
      {18, "`lvg upload <文件>`"},
      {18, "`--asset <素材ID>`"},
      {20, "`lvg submit --quote <报价ID> --idempotency <稳定UUID>`"},
      {21, "`lvg status <任务ID>`"},
      {22, "`lvg wait <任务ID> [--timeout 10m]`"},
      {22, "`lvg status <任务ID>`"},
      {23, "`queued`"},
      {23, "`submitted/generating`"},
      {23, "`transferring`"},
      {24, "`succeeded`"},
      {24, "`lvg download <作品ID> --output <目标文件>`"},
      {24, "`{id,size,sha256,path}`"},
      {25, "`lvg ledger`"},
      {25, "`lvg files`"},
      {25, "`lvg notifications`"},
  };
  for (const Span& s : spans) {
    EXPECT_NE(l[s.line - 1].find(s.code), std::string_view::npos)
        << s.code << " missing on line " << s.line;
  }
  // Every code span is closed on its own line.
  for (size_t i = 0; i < l.size(); ++i) {
    // An odd count of backticks would mean a span runs on into the next line.
    EXPECT_EQ(std::count(l[i].begin(), l[i].end(), '`') % 2, 0) << "line " << i + 1;
  }
}

// Under both masks the new directory is forced to 0700. The outer directory made on the way keeps
// 0700 minus the mask, and the file keeps 0644 minus the mask. With 077 that gives 0700 and 0600.
TEST(InstallSkill, CreatesNestedDirectoryWithExactModes) {
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    TempDir tmp;
    ScopedUmask umask(mask);
    const std::string outer = tmp.file("outer");
    const std::string dir = outer + "/skill";
    auto r = runLvg({"install-skill", "--directory", dir});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, successNote(dir + "/SKILL.md"));
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(outer), 0700u & ~mask);
    EXPECT_EQ(modeOf(dir + "/SKILL.md"), 0644u & ~mask);
    EXPECT_EQ(readFile(dir + "/SKILL.md"), std::string(kSkillDocument));
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      entries.push_back(e.path().filename().string());
    }
    EXPECT_EQ(entries, std::vector<std::string>{"SKILL.md"});
  }
}

// A mask that takes owner bits away still leaves the new directory itself at 0700.
TEST(InstallSkill, DirectoryModeIgnoresOwnerBitsOfTheMask) {
  // The new directory is created as 0700 & ~0277 = 0500 and then widened to 0700. The file gets
  // 0644 & ~0277 = 0400.
  TempDir tmp;
  ScopedUmask umask(0277);
  const std::string dir = tmp.file("skill");
  auto r = runLvg({"install-skill", "--directory", dir});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/SKILL.md"), 0400u);
  EXPECT_EQ(readFile(dir + "/SKILL.md"), std::string(kSkillDocument));
}

TEST(InstallSkill, ReportsTheLexicallyCleanedFilePath) {
  TempDir tmp;
  {
    ScopedChdir cd(tmp.path());
    // The trailing slash is dropped when the file path is cleaned, so the message reads
    // new/SKILL.md.
    auto r = runLvg({"install-skill", "--directory=new/"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, successNote("new/SKILL.md"));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(readFile(tmp.file("new/SKILL.md")), std::string(kSkillDocument));
  {
    // A trailing "." element names the new directory itself.
    ScopedChdir cd(tmp.path());
    auto r = runLvg({"install-skill", "--directory=dot/./"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, successNote("dot/SKILL.md"));
    EXPECT_EQ(modeOf("dot"), 0700u);
  }
  EXPECT_EQ(readFile(tmp.file("dot/SKILL.md")), std::string(kSkillDocument));

  // Doubled slashes, "." and "b/.." are cleaned lexically, so the document lands in a/c.
  auto r = runLvg({"install-skill", "--directory", tmp.path() + "//a/./b/../c//"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, successNote(tmp.path() + "/a/c/SKILL.md"));
  EXPECT_EQ(modeOf(tmp.file("a/c")), 0700u);
  EXPECT_TRUE(exists(tmp.file("a/c/SKILL.md")));
}

TEST(InstallSkill, UsesTheValueUntrimmed) {
  TempDir tmp;
  // The trailing space is part of the name. A directory without it must not appear.
  const std::string dir = tmp.file("named ");
  auto r = runLvg({"install-skill", "--directory", dir});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, successNote(dir + "/SKILL.md"));
  EXPECT_TRUE(exists(tmp.file("named /SKILL.md")));
  EXPECT_FALSE(exists(tmp.file("named")));
}

// Usage errors exit with 2, and the failed existence check exits with 1. After all rows nothing
// new may exist, and existing entries keep their contents and mode.
TEST(InstallSkill, RefusesBeforeCreatingAnything) {
  TempDir tmp;
  ::mkdir(tmp.file("empty").c_str(), 0755);
  tmp.write("plain", "keep");
  // The dangling link counts as existing through lstat. The check that its target was never
  // created comes at the end.
  ASSERT_EQ(::symlink(tmp.file("nowhere").c_str(), tmp.file("dangling").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.file("empty").c_str(), tmp.file("todir").c_str()), 0);

  auto exists_msg = [](const std::string& p) {
    return "lvg 参数错误: 目录 " + p + " 已存在：为避免覆盖既有内容，请换一个新目录\n";
  };
  const std::string below = tmp.file("plain/sub");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // "extra" before the flag stops parsing, so --directory is left as a positional. The value below
  // a regular file gives "not a directory" rather than "does not exist", which ends as a plain
  // error.
  const Case cases[] = {
      {{"install-skill"}, 2, "lvg 参数错误: --directory 为必填参数\n"},
      {{"install-skill", "--directory", ""}, 2, "lvg 参数错误: --directory 为必填参数\n"},
      {{"install-skill", "--directory", "   "}, 2, "lvg 参数错误: --directory 为必填参数\n"},
      {{"install-skill", "--directory", "\xe3\x80\x80\t"},
       2,
       "lvg 参数错误: --directory 为必填参数\n"},
      {{"install-skill", "--directory", tmp.file("new"), "extra"},
       2,
       "lvg 参数错误: install-skill 不接受位置参数\n"},
      {{"install-skill", "extra", "--directory", tmp.file("new")},
       2,
       "lvg 参数错误: install-skill 不接受位置参数\n"},
      {{"install-skill", "--directory", tmp.file("empty")}, 2, exists_msg(tmp.file("empty"))},
      {{"install-skill", "--directory", tmp.file("plain")}, 2, exists_msg(tmp.file("plain"))},
      {{"install-skill", "--directory", tmp.file("dangling")}, 2, exists_msg(tmp.file("dangling"))},
      {{"install-skill", "--directory", tmp.file("todir")}, 2, exists_msg(tmp.file("todir"))},
      {{"install-skill", "--directory", below},
       1,
       "lvg: 无法检查目录 " + below + ": lstat " + below + ": not a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = runLvg(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(exists(tmp.file("new")));
  EXPECT_FALSE(exists(tmp.file("nowhere")));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.file("empty")));
  EXPECT_EQ(modeOf(tmp.file("empty")), 0755u);
  EXPECT_EQ(readFile(tmp.file("plain")), "keep");
}

TEST(InstallSkill, FlagParseErrorIsUsageError) {
  // --dir is not taken as a prefix of --directory, so parsing fails and no x is created in the
  // working directory.
  auto r = runLvg({"install-skill", "--dir", "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("lvg 参数错误: ")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists("x"));
}

// A SKILL.md that appears in the new directory before the document is written (planted right
// after the directory is made) is never replaced, not even through a symbolic link.
TEST(InstallSkill, NeverReplacesAnExistingSkillFile) {
  // The hook runs after planted-skill is made and before the document is opened. The exclusive
  // create then fails, and the planted entry is left in place.
  for (bool asLink : {false, true}) {
    SCOPED_TRACE(asLink);
    TempDir tmp;
    const std::string dir = tmp.file("planted-skill");
    const std::string file = dir + "/SKILL.md";
    AfterMkdir plant("planted-skill", [&] {
      if (asLink) {
        ASSERT_EQ(::symlink(tmp.file("target").c_str(), file.c_str()), 0);
      } else {
        tmp.write("planted-skill/SKILL.md", "mine", 0600);
      }
    });
    auto r = runLvg({"install-skill", "--directory", dir});
    EXPECT_TRUE(plant.fired());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lvg: 写入 SKILL.md 失败: open " + file + ": file exists\n");
    EXPECT_EQ(r.out, "");
    if (asLink) {
      // The link was not followed: its target was never created.
      EXPECT_FALSE(exists(tmp.file("target")));
    } else {
      EXPECT_EQ(readFile(file), "mine");
    }
  }
}

// A value whose last element is ".." names a directory that exists as soon as its parents do; it
// is refused before anything is made, so nothing that exists is written into or tightened.
TEST(InstallSkill, RefusesAValueEndingInDotDot) {
  // Some rows end in ".", some have a trailing slash, and the last is ".." directly. keep is
  // chmodded to 0755 despite the umask, so any tightening would show as a change of mode.
  for (std::string tail :
       {"keep/new/..", "keep/a/b/../..", "keep/new/../", "keep/new/../.", ".."}) {
    SCOPED_TRACE(tail);
    TempDir tmp;
    ASSERT_EQ(::mkdir(tmp.file("keep").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(tmp.file("keep").c_str(), 0755), 0);
    const std::string dir = tmp.file("keep/" + tail);
    auto r = runLvg({"install-skill", "--directory", dir});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "lvg 参数错误: 目录 " + dir + " 已存在：为避免覆盖既有内容，请换一个新目录\n");
    EXPECT_EQ(modeOf(tmp.file("keep")), 0755u);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.file("keep")));
    EXPECT_FALSE(exists(tmp.file("SKILL.md")));
  }
}

// The new directory swapped for a link to an existing directory right after its creation: the
// link is not followed, so the other directory keeps its mode and gets no document.
TEST(InstallSkill, DirectorySwappedForALinkIsNotFollowed) {
  TempDir tmp;
  const std::string victim = tmp.file("victim");
  ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(victim.c_str(), 0755), 0);
  tmp.write("victim/notes", "mine", 0644);
  const std::string dir = tmp.file("swapped-skill");
  // After creation the new directory is renamed aside and a link to victim takes its name. Opening
  // it without following links then fails before chmod or any write.
  AfterMkdir swap("swapped-skill", [&] {
    ASSERT_EQ(::rename(dir.c_str(), tmp.file("aside").c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), dir.c_str()), 0);
  });
  auto r = runLvg({"install-skill", "--directory", dir});
  EXPECT_TRUE(swap.fired());
  EXPECT_EQ(r.status, 1);
  // The failure comes from opening the new directory, under the permission-tightening message.
  EXPECT_EQ(r.err, "lvg: 收紧目录权限失败: open " + dir + ": not a directory\n");
  EXPECT_EQ(modeOf(victim), 0755u);
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(victim)) {
    entries.push_back(e.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{"notes"});
}

}  // namespace
}  // namespace lvg::commands
