// A file reaches its final name only after its own data is on stable storage, and the name
// itself is flushed with its directory right after: the temporary file's descriptor is flushed
// before the configuration is renamed into place and before the downloaded artifact is linked
// under its target name, and the directory after. A crash in between would otherwise leave an
// empty or partial file under the final name, or lose the name of a file whose receipt was
// printed.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/server.h"
#include "mcp/tools.h"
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

// Collects what an in-process MCP server writes, from whichever thread, for the test to wait on.
class SessionOutput : public util::Writer {
 public:
  void write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(data);
    cv_.notify_all();
  }
  // The first line that holds `needle`, once it is there; empty after 20 s.
  std::string waitForLine(const std::string& needle) {
    std::unique_lock<std::mutex> lock(mu_);
    std::string line;
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      size_t at = text_.find(needle);
      size_t end = at == std::string::npos ? at : text_.find('\n', at);
      if (end == std::string::npos) {
        return false;
      }
      size_t begin = text_.rfind('\n', at);
      begin = begin == std::string::npos ? 0 : begin + 1;
      line = text_.substr(begin, end - begin);
      return true;
    });
    return line;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// lvg-mcp's download tool, run in this process so that the recorder sees its calls: a session
// on a pipe, confined to the target's directory, whose one call is answered before its input
// ends. Returns the call's answer.
std::string mcpDownload(const std::string& config, const TestGateway& gw, const std::string& root,
                        const std::string& target) {
  int fds[2];
  if (::pipe(fds) != 0) {
    return "";
  }
  mcp::GatewayTools tools({config, {root}, gw.transport().value_or(gateway::Transport{})});
  SessionOutput out;
  SessionOutput log;
  util::Cancel shutdown;
  mcp::Server server({"lvg-mcp", "test", ""}, tools.table(), fds[0], out, log, shutdown);
  std::thread session([&server] { server.run(); });
  const std::string lines =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"download","arguments":{"file":"A1","output":")" +
      target + "\"}}}\n";
  EXPECT_EQ(::write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  std::string answer = out.waitForLine(R"("id":1,)");
  ::close(fds[1]);
  session.join();
  ::close(fds[0]);
  return answer;
}

// Both front ends: lvg download names the target by its path, lvg-mcp by its name in the
// directory it holds open.
TEST(Durability, ArtifactIsFlushedBeforeItsLinkAndItsDirectoryAfter) {
  const std::string artifact(300 * 1024, 'a');
  TestGateway gw;
  gw.on("POST", "/v1/files/A1/download-link", artifactLink(sha256Hex(artifact), artifact.size()));
  gw.on("GET", "/v1/files/A1/content", Reply::text(200, artifact, "application/octet-stream"));
  for (bool viaMcp : {false, true}) {
    SCOPED_TRACE(viaMcp ? "lvg-mcp" : "lvg");
    TempDir dir;
    const std::string config = gw.writeConfig(dir.path());
    const std::string target = dir.file("out.png");
    FileCallRecorder recorder;
    if (viaMcp) {
      const std::string answer = mcpDownload(config, gw, dir.path(), target);
      ASSERT_NE(answer.find(R"("structuredContent")"), std::string::npos) << answer;
    } else {
      RunResult r =
          runLvg({"--config", config, "download", "A1", "--output", target}, "", gw.transport());
      ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(readFile(target), artifact);
    expectDurablyPublished(recorder.calls(), "link", viaMcp ? "out.png" : target, target,
                           dir.path());
  }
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
