// A configuration saved onto a file system that keeps one fixed mode for every file (chmod
// succeeds there and changes nothing): the key would be readable by every local user, so the
// save is refused, nothing is left behind and an earlier configuration stays as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/chmod_hook.h"
#include "support/runner.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"

namespace lvg::testing {
namespace {

namespace fs = std::filesystem;

const std::string kKeyPrompt = "用户 Key（至少 32 个可打印字符，输入不会回显）: ";

std::string entries(const std::string& dir) {
  std::string names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names += e.path().filename().string() + " ";
  }
  return names;
}

TEST(FixedModes, SetupRefusesToLeaveTheKeyReadable) {
  TestGateway gw;
  gw.on("GET", "/v1/me", Reply::data(R"({"id":"u1"})"));
  const std::string earlier = "{\n  \"url\": \"http://127.0.0.1:9\",\n  \"key\": \"" +
                              std::string(TestGateway::kKey) + "\"\n}\n";
  struct Case {
    const char* name;
    bool existing;    // a configuration from an earlier setup is in place
    const char* sub;  // the directory below the temporary one that is to hold the file
    bool dirCreated;  // setup creates that directory
  } cases[] = {
      {"new file", false, "", false},
      {"replacing a file", true, "", false},
      {"new directory", false, "/lumivora-gateway", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string configDir = dir.path() + c.sub;
    const std::string config = configDir + "/client.json";
    if (c.existing) {
      dir.write("client.json", earlier);
    }
    struct stat before {};
    ::stat(config.c_str(), &before);
    RunResult r;
    {
      FixedModes fat;
      r = runLvg({"--config", config, "setup", "--url", gw.url()},
                 std::string(TestGateway::kKey) + "\n", gw.transport());
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string why = configDir + " 所在的文件系统不保留权限设置（设置为 " +
                            (c.dirCreated ? "0700" : "0600") +
                            " 后实际为 0777），无法让 Key 仅当前用户可读；未保存配置\n";
    EXPECT_EQ(r.err, kKeyPrompt + "lvg: " +
                         (c.dirCreated ? "收紧配置目录权限失败: " : "收紧临时配置权限失败: ") +
                         why);
    if (c.existing) {
      // The earlier configuration is the very same file, unchanged.
      struct stat after {};
      ASSERT_EQ(::stat(config.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode & 07777, 0600u);
      EXPECT_EQ(readFile(config), earlier);
      EXPECT_EQ(entries(configDir), "client.json ");
    } else {
      // No configuration and no temporary file; a directory that setup made stays, empty.
      EXPECT_EQ(entries(configDir), "");
    }
  }
}

}  // namespace
}  // namespace lvg::testing
