// A file reaches its final name only after its own data is on stable storage: the temporary
// file's descriptor is flushed before the configuration is renamed into place and before the
// downloaded artifact is linked under its target name. A crash in between would otherwise leave
// an empty or partial file under the final name.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/runner.h"
#include "support/sync_hook.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"

namespace lvg::testing {
namespace {

// Checks that `calls` holds exactly one publication `op` to `name`, of the file now at
// `finalPath`, and that a flush of that same file came before it.
void expectFlushedBeforePublished(const std::vector<FileCall>& calls, const std::string& op,
                                  const std::string& name, const std::string& finalPath) {
  struct stat st {};
  ASSERT_EQ(::stat(finalPath.c_str(), &st), 0) << finalPath;
  size_t published = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].op == op && calls[i].name == name) {
      EXPECT_EQ(published, calls.size()) << "published twice";
      published = i;
    }
  }
  ASSERT_LT(published, calls.size()) << "no " << op << " to " << name;
  // The publication moved the file that is now under the final name.
  EXPECT_EQ(calls[published].dev, st.st_dev);
  EXPECT_EQ(calls[published].ino, st.st_ino);
  bool flushed = false;
  for (size_t i = 0; i < published; ++i) {
    flushed = flushed || ((calls[i].op == "fsync" || calls[i].op == "fdatasync") &&
                          calls[i].dev == st.st_dev && calls[i].ino == st.st_ino);
  }
  EXPECT_TRUE(flushed) << "published by " << op << " before its descriptor was flushed";
}

TEST(Durability, ConfigurationIsFlushedBeforeItsRename) {
  TestGateway gw;
  gw.on("GET", "/v1/me", Reply::data(R"({"id":"u1"})"));
  TempDir dir;
  // A new configuration, and one that replaces an existing file.
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing" : "new");
    const std::string config = dir.file("client.json");
    if (existing) {
      ASSERT_EQ(readFile(config).empty(), false);
    }
    FileCallRecorder recorder;
    RunResult r = runLvg({"--config", config, "setup", "--url", gw.url()},
                         std::string(TestGateway::kKey) + "\n", gw.transport());
    ASSERT_EQ(r.status, 0) << r.err;
    expectFlushedBeforePublished(recorder.calls(), "rename", "client.json", config);
  }
}

TEST(Durability, ArtifactIsFlushedBeforeItsLink) {
  const std::string artifact(300 * 1024, 'a');
  TestGateway gw;
  gw.on("POST", "/v1/files/A1/download-link", artifactLink(sha256Hex(artifact), artifact.size()));
  gw.on("GET", "/v1/files/A1/content", Reply::text(200, artifact, "application/octet-stream"));
  TempDir dir;
  const std::string config = gw.writeConfig(dir.path());
  const std::string target = dir.file("out.png");
  FileCallRecorder recorder;
  RunResult r =
      runLvg({"--config", config, "download", "A1", "--output", target}, "", gw.transport());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(target), artifact);
  expectFlushedBeforePublished(recorder.calls(), "link", target, target);
}

}  // namespace
}  // namespace lvg::testing
