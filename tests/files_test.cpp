// The real lvg binary writing local files under a file-size limit of zero (ulimit -f 0): every
// write to a regular file fails with EFBIG instead of ending the process. setup and
// install-skill report it with their own write messages and leave nothing behind, above all no
// temporary file holding the key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"

namespace lvg::testing {
namespace {

using namespace std::chrono_literals;

const std::string kKeyText(TestGateway::kKey);
const std::string kKeyPrompt = "用户 Key（至少 32 个可打印字符，输入不会回显）: ";

// Runs lvg with `args` under `ulimit -f 0`, with `input` on its standard input.
ProcessResult runWithoutFileSpace(const std::vector<std::string>& args, std::string input = "") {
  std::vector<std::string> all{"-c", "ulimit -f 0 && exec \"$0\" \"$@\"", LVG_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  auto child = Process::spawn("/bin/bash", all, std::move(input));
  if (!child) {
    ADD_FAILURE() << "cannot start bash";
    return {};
  }
  return child->finish(10s);
}

// Every entry below `dir`, as paths relative to it, with the regular files' contents.
std::vector<std::pair<std::string, std::string>> tree(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string rel = std::filesystem::relative(e.path(), dir).string();
    out.emplace_back(rel, e.is_regular_file() ? readFile(e.path().string()) : std::string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool keyOnDisk(const std::string& dir) {
  for (const auto& [name, content] : tree(dir)) {
    if (content.find(kKeyText) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(FileSizeLimit, SetupSaveFailsCleanly) {
  TestGateway gw;
  gw.on("GET", "/v1/me", Reply::data(R"({"id":"u1"})"));
  // Into an existing directory over an old configuration, and into a directory setup creates.
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh);
    TempDir tmp;
    const std::string dir = fresh ? tmp.file("conf") : tmp.path();
    std::string old;
    if (!fresh) {
      old = gw.writeConfig(tmp.path(), "old-key-0123456789abcdefghijklmnopqrstuv");
    }
    const auto before = tree(tmp.path());
    const std::string cfg = dir + "/client.json";
    const size_t sent = gw.requestCount();
    auto r = runWithoutFileSpace({"--config", cfg, "setup", "--url", gw.url()}, kKeyText + "\n");
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string head = kKeyPrompt + "lvg: 写入配置失败: write " + dir + "/.client-";
    EXPECT_TRUE(r.err.starts_with(head) && r.err.ends_with(".json: file too large\n") &&
                r.err.find_first_of("/\n", head.size()) == r.err.size() - 1)
        << r.err;
    EXPECT_EQ(r.err.find(kKeyText), std::string::npos);

    // The key was verified, then nothing of the save is left: the old file is as it was, and a
    // directory that setup made (it stays, like every directory a failed save made) is empty.
    EXPECT_EQ(gw.requestCount(), sent + 1);
    auto after = tree(tmp.path());
    if (fresh) {
      ASSERT_EQ(after.size(), 1u);
      EXPECT_EQ(after[0].first, "conf");
    } else {
      EXPECT_EQ(after, before);
    }
    EXPECT_FALSE(keyOnDisk(tmp.path()));
  }
}

TEST(FileSizeLimit, InstallSkillWriteFailsCleanly) {
  // The new directory goes with the unfinished document; a parent made on the way stays.
  for (std::string sub : {"skill", "outer/skill"}) {
    SCOPED_TRACE(sub);
    TempDir tmp;
    const std::string dir = tmp.file(sub);
    auto r = runWithoutFileSpace({"install-skill", "--directory", dir});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lvg: 写入 SKILL.md 失败: write " + dir + "/SKILL.md: file too large\n");
    using Entries = std::vector<std::pair<std::string, std::string>>;
    const Entries left = sub == "skill" ? Entries() : Entries{{"outer", ""}};
    EXPECT_EQ(tree(tmp.path()), left);
  }
}

}  // namespace
}  // namespace lvg::testing
