// A gateway that echoes the Authorization header back, in an error message or inside a
// document, never gets the key onto either stream, for any command that talks to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/runner.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"
#include "util/json.h"

namespace lvg::testing {
namespace {

enum class Echo { kErrorMessage, kDocument, kEscapedDocument };

// Every request is answered with its own Authorization header: as the message of a 400 error,
// as a member of a task-like document, or (JSON encoders escape "/" and the like) escaped.
void echoEverything(TestGateway& gw, Echo how) {
  auto handler = [how](const RecordedRequest& req) {
    std::string auth = req.header("Authorization");
    if (how == Echo::kErrorMessage) {
      return Reply::error(400, "bad_request", "unknown credential " + auth);
    }
    std::string member;
    util::json::appendString(member, auth);
    if (how == Echo::kEscapedDocument) {
      std::string escaped;
      for (char c : member) {
        escaped += c == '-' ? std::string("\\u002d") : std::string(1, c);
      }
      member = escaped;
    }
    return Reply::data(R"({"id":"T1","status":"succeeded","seen":)" + member + "}");
  };
  gw.on("GET", "/*", handler);
  gw.on("POST", "/*", handler);
}

TEST(KeyEcho, NoCommandShowsAnEchoedKey) {
  TempDir dir;
  std::string prompt = dir.write("prompt.txt", "a red fox\n");
  std::string upload = dir.write("photo.png", std::string(100, 'p'));
  const std::vector<std::vector<std::string>> commands = {
      {"me"},
      {"models"},
      {"ledger"},
      {"files", "--limit", "2"},
      {"notifications"},
      {"notifications", "read", "N1"},
      {"quote", "--model", "m1", "--prompt-file", prompt},
      {"submit", "--quote", "Q1", "--idempotency", "order-0001-abc"},
      {"status", "T1"},
      {"cancel", "T1"},
      {"wait", "T1", "--timeout", "5s"},
      {"upload", upload},
      {"download", "A1", "--output", dir.file("out.png")},
      {"setup", "--url", "@gateway"},
  };
  const std::string key(TestGateway::kKey);
  for (Echo how : {Echo::kErrorMessage, Echo::kDocument, Echo::kEscapedDocument}) {
    TestGateway gw;
    echoEverything(gw, how);
    std::string config = gw.writeConfig(dir.path());
    for (std::vector<std::string> args : commands) {
      SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : "") + " echo " +
                   std::to_string(static_cast<int>(how)));
      for (std::string& a : args) {
        if (a == "@gateway") {
          a = gw.url();
        }
      }
      args.insert(args.begin(), {"--config", args[0] == "setup" ? dir.file("new.json") : config});
      size_t before = gw.requestCount();
      RunResult r = runLvg(args, key + "\n", gw.transport());
      EXPECT_GT(gw.requestCount(), before) << "the gateway was not asked";
      EXPECT_EQ(r.out.find(key), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(key), std::string::npos) << r.err;
      if (how == Echo::kEscapedDocument) {
        // The key's own characters, in the escaped spelling the gateway chose, are hidden too.
        EXPECT_EQ(r.out.find("\\u002d0123"), std::string::npos) << r.out;
      }
      if (!r.out.empty()) {
        EXPECT_TRUE(util::json::valid(r.out)) << r.out;
      }
      if (how == Echo::kDocument && !r.out.empty()) {
        EXPECT_NE(r.out.find("\"Bearer ***\""), std::string::npos) << r.out;
      }
    }
  }
}

}  // namespace
}  // namespace lvg::testing
