// A file reaches its final name only after its own data is on stable storage, and the name
// itself is flushed with its directory right after: the temporary file's descriptor is flushed
// before the configuration is renamed into place and before the downloaded artifact is linked
// under its target name, and the directory after. A crash in between would otherwise leave an
// empty or partial file under the final name, or lose the name of a file whose receipt was
// printed.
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

bool isFlush(const FileCall& call) { return call.op == "fsync" || call.op == "fdatasync"; }

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The index of the first flush of the file or directory at `path` in calls[from, end), or
// calls.size() when there is none.
size_t flushOf(const std::vector<FileCall>& calls, const std::string& path, size_t from = 0) {
  const struct stat st = statOf(path);
  for (size_t i = from; i < calls.size(); ++i) {
    if (isFlush(calls[i]) && calls[i].dev == st.st_dev && calls[i].ino == st.st_ino) {
      return i;
    }
  }
  return calls.size();
}

// Checks that `calls` holds exactly one publication `op` to `name`, of the file now at
// `finalPath`; that a flush of that same file came before it; and that a flush of `dir`, the
// directory the name was made in, came after it.
void expectDurablyPublished(const std::vector<FileCall>& calls, const std::string& op,
                            const std::string& name, const std::string& finalPath,
                            const std::string& dir) {
  const struct stat st = statOf(finalPath);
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
  EXPECT_LT(flushOf(calls, finalPath), published)
      << "published by " << op << " before its descriptor was flushed";
  EXPECT_LT(flushOf(calls, dir, published + 1), calls.size())
      << "the directory " << dir << " was not flushed after the " << op;
}

TEST(Durability, ConfigurationIsFlushedBeforeItsRenameAndItsDirectoryAfter) {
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
    expectDurablyPublished(recorder.calls(), "rename", "client.json", config, dir.path());
  }
}

TEST(Durability, ArtifactIsFlushedBeforeItsLinkAndItsDirectoryAfter) {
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
  expectDurablyPublished(recorder.calls(), "link", target, target, dir.path());
}

// install-skill makes its directory and writes the document in it directly (nothing is replaced
// or linked): the document is flushed, then the new directory that names it, then the parent
// that names the new directory.
TEST(Durability, SkillDocumentIsFlushedThenItsDirectoryThenTheParent) {
  TempDir dir;
  const std::string skills = dir.file("skills");
  FileCallRecorder recorder;
  RunResult r = runLvg({"install-skill", "--directory", skills});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<FileCall> calls = recorder.calls();
  const size_t document = flushOf(calls, skills + "/SKILL.md");
  ASSERT_LT(document, calls.size()) << "SKILL.md was not flushed";
  const size_t made = flushOf(calls, skills, document + 1);
  ASSERT_LT(made, calls.size()) << "the new directory was not flushed after SKILL.md";
  EXPECT_LT(flushOf(calls, dir.path(), made + 1), calls.size())
      << "the parent was not flushed after the new directory";
}

}  // namespace
}  // namespace lvg::testing
