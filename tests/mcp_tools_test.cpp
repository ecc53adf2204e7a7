// lvg-mcp's tools as a host calls them, through the child's standard input and output: which
// files the file tools may touch, and what submit sends when the model names no idempotency
// key.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/mcp_child.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"
#include "util/json.h"

namespace lvg::testing {
namespace {

namespace json = util::json;
namespace fs = std::filesystem;

// The member `name` of the object `v`, its name matched exactly; nullopt when there is none.
std::optional<json::Value> member(const json::Value& v, std::string_view name) {
  std::optional<json::Value> found;
  json::forEachMember(v, [&](std::string_view n, const json::Value& value) {
    if (n == name) {
      found = value;
    }
  });
  return found;
}

// What a tools/call answer says: whether it is a tool error, its text content and its
// structured content (raw JSON, empty when absent).
struct ToolAnswer {
  bool isError = false;
  std::string text;
  std::string structured;
};

std::optional<ToolAnswer> toolAnswer(const std::string& line) {
  auto message = json::parseExact(line);
  if (!message) {
    return std::nullopt;
  }
  auto result = member(*message, "result");
  if (!result) {
    return std::nullopt;
  }
  ToolAnswer answer;
  if (auto isError = member(*result, "isError")) {
    answer.isError = isError->raw == "true";
  }
  if (auto structured = member(*result, "structuredContent")) {
    answer.structured = std::string(structured->raw);
  }
  auto content = member(*result, "content");
  if (!content || content->type != json::Type::kArray) {
    return std::nullopt;
  }
  // The first text content.
  size_t pos = 1;
  while (auto item = json::parseValue(content->raw, pos)) {
    auto type = member(*item, "type");
    auto text = member(*item, "text");
    if (type && json::decodeString(type->raw) == "text" && text) {
      answer.text = json::decodeString(text->raw);
      break;
    }
    while (pos < content->raw.size() && content->raw[pos] == ' ') {
      ++pos;
    }
    if (pos >= content->raw.size() || content->raw[pos] != ',') {
      break;
    }
    ++pos;
  }
  return answer;
}

// A string member of a JSON object text; empty when absent.
std::string textMember(std::string_view object, std::string_view name) {
  auto v = json::parseExact(object);
  if (!v) {
    return "";
  }
  auto m = member(*v, name);
  return m && m->type == json::Type::kString ? json::decodeString(m->raw) : "";
}

// A tools/call request with the given id, tool and arguments (a JSON object text).
std::string toolCall(int id, std::string_view tool, const std::string& arguments) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                     R"(,"method":"tools/call","params":{"name":)";
  json::appendString(line, tool);
  return line + R"(,"arguments":)" + arguments + "}}";
}

// {"name":"value",...} with every value a JSON string.
std::string stringArguments(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) {
      out += ",";
    }
    json::appendString(out, name);
    out += ":";
    json::appendString(out, value);
  }
  return out + "}";
}

// The session's files are confined to the root `work/`; beside it lies `work-private/`, whose
// name begins with the root's. A root is a directory, not a prefix of path text: the sibling is
// outside for every file tool, while the same names inside the root are allowed.
TEST(McpToolsTest, ASiblingWhoseNameExtendsTheRootsIsOutside) {
  TempDir dir;
  const std::string work = dir.file("work");
  const std::string sibling = dir.file("work-private");
  fs::create_directories(work);
  fs::create_directories(sibling);
  const std::string png = "\x89PNG\r\n\x1a\nsecret";
  dir.write("work-private/secret.png", png);
  dir.write("work/ref.png", png);
  const std::string artifact = "artifact bytes";

  TestGateway gw;
  gw.on("POST", "/v1/uploads", Reply::data(R"({"id":"as_1"})"));
  gw.on("POST", "/v1/files/A1/download-link", artifactLink(sha256Hex(artifact), artifact.size()));
  gw.on("GET", "/v1/files/A1/content", Reply::text(200, artifact, "image/png"));
  const std::string config = gw.writeConfig(dir.path());

  struct Case {
    std::string tool;
    std::string arguments;
    bool allowed;
  };
  const Case cases[] = {
      {"upload", stringArguments({{"path", sibling + "/secret.png"}}), false},
      {"download", stringArguments({{"file", "A1"}, {"output", sibling + "/out.png"}}), false},
      {"upload", stringArguments({{"path", work + "/ref.png"}}), true},
      {"download", stringArguments({{"file", "A1"}, {"output", work + "/out.png"}}), true},
  };
  McpChild mcp({"--config", config, "--root", work}, dir.file("err"));
  mcp.initialize();
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments);
    const size_t requestsBefore = gw.requestCount();
    mcp.send(toolCall(++id, c.tool, c.arguments));
    auto line = mcp.readUntil(R"("id":)" + std::to_string(id) + ",");
    ASSERT_TRUE(line.has_value());
    auto answer = toolAnswer(*line);
    ASSERT_TRUE(answer.has_value()) << *line;
    EXPECT_EQ(answer->isError, !c.allowed) << answer->text;
    if (c.allowed) {
      EXPECT_GT(gw.requestCount(), requestsBefore);
      continue;
    }
    EXPECT_NE(answer->text.find("不在 MCP 主机允许的目录内"), std::string::npos) << answer->text;
    // Refused before anything reached the gateway.
    EXPECT_EQ(gw.requestCount(), requestsBefore);
  }
  EXPECT_EQ(readFile(work + "/out.png"), artifact);
  // Nothing was written beside the root: the secret alone is there.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(sibling)) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"secret.png"});
  mcp.closeInput();
  EXPECT_EQ(mcp.waitExit(std::chrono::seconds(2)), 0);
}

// A gateway that, like the real one, binds an idempotency key to the first quote submitted under
// it: the same key with that quote gets the same task back, with another quote 409.
class KeyBindingGateway {
 public:
  KeyBindingGateway() {
    gw_.on("POST", "/v1/tasks", [this](const RecordedRequest& r) {
      const std::string quote = textMember(r.body, "quote_id");
      const std::string key = r.header("Idempotency-Key");
      std::lock_guard<std::mutex> lock(mu_);
      auto it = tasks_.find(key);
      if (it == tasks_.end()) {
        it = tasks_.emplace(key, Task{quote, "T" + std::to_string(tasks_.size() + 1)}).first;
      } else if (it->second.quote != quote) {
        return Reply::error(
            409, "idempotency_conflict",
            "该 Idempotency-Key 已用于另一个报价的提交（任务 " + it->second.id + "）");
      }
      return Reply::data(R"({"id":")" + it->second.id + R"(","state":"queued"})");
    });
  }
  TestGateway& gateway() { return gw_; }

 private:
  struct Task {
    std::string quote;
    std::string id;
  };
  TestGateway gw_;
  std::mutex mu_;
  std::map<std::string, Task> tasks_;
};

// submit without idempotency_key: each quote gets a key of its own, so that two quotes become two
// tasks, and the retry of a quote gets the same key, so that it never becomes a second task.
TEST(McpToolsTest, SubmitWithoutAKeyDerivesOnePerQuote) {
  TempDir dir;
  KeyBindingGateway gw;
  const std::string config = gw.gateway().writeConfig(dir.path());
  fs::create_directories(dir.file("root"));
  McpChild mcp({"--config", config, "--root", dir.file("root")}, dir.file("err"));
  mcp.initialize();
  struct Case {
    std::string quote;
    std::string task;
  };
  const Case cases[] = {
      {"Q1", "T1"}, {"Q2", "T2"}, {"Q1", "T1"},  // a retry of the first submit
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quote);
    mcp.send(toolCall(++id, "submit", stringArguments({{"quote", c.quote}})));
    auto line = mcp.readUntil(R"("id":)" + std::to_string(id) + ",");
    ASSERT_TRUE(line.has_value());
    auto answer = toolAnswer(*line);
    ASSERT_TRUE(answer.has_value()) << *line;
    ASSERT_FALSE(answer->isError) << answer->text;
    EXPECT_EQ(textMember(answer->structured, "id"), c.task);
  }
  const auto requests = gw.gateway().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].header("Idempotency-Key"), requests[1].header("Idempotency-Key"));
  EXPECT_EQ(requests[0].header("Idempotency-Key"), requests[2].header("Idempotency-Key"));
  mcp.closeInput();
  EXPECT_EQ(mcp.waitExit(std::chrono::seconds(2)), 0);
}

}  // namespace
}  // namespace lvg::testing
