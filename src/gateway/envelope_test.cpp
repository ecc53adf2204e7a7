/*
 * Table-driven check of decodeEnvelope. Each EnvelopeCase gives a status and a body, and expects
 * either the exact data text or a gateway error with a given status, code, message and
 * user-visible text. Success cases show that the data member is cut out byte for byte, with its
 * spacing, number spelling and escapes kept, and that names match regardless of case or escapes.
 * Error cases show that a member of the wrong type invalidates the whole body, and that under a
 * non-2xx status an unusable body leaves code and message empty.
 */
#include "gateway/envelope.h"

#include <gtest/gtest.h>

#include <optional>

namespace lvg::gateway {
namespace {

struct EnvelopeCase {
  const char* name;
  int status;
  std::string_view body;
  std::optional<std::string_view> data;  // expected data text; nullopt: a gateway error
  // The empty defaults let success cases give only name, status, body and data.
  std::string_view code = "";
  std::string_view message = "";
  std::string_view text = "";  // the error's text as the user sees it
};

// Expected texts under non-2xx statuses with empty code and message differ by status (404, 401,
// 429, 502 to 504 against others). They show that Error::text() supplies its own wording from the
// status and code when the message is empty.
const EnvelopeCase kCases[] = {
    {"ObjectDataKeptExactly", 200, R"({"data": {"b" : 1.50, "a":[ ]} , "x":1})",
     R"({"b" : 1.50, "a":[ ]})"},
    {"NullDataIsPresent", 200, R"({"data":null})", "null"},
    {"StringDataKeepsEscapes", 201, R"({"data":"\u00e9"})", R"("\u00e9")"},
    {"WhiteSpaceAround", 204, " \n{\"data\":true}\r\n\t", "true"},
    {"NamesIgnoreCase", 200, R"({"DATA":[1],"Error":null})", "[1]"},
    {"EscapedName", 200, R"({"d\u0061ta":1})", "1"},
    {"LastDuplicateWins", 200, R"({"data":1,"data":2})", "2"},
    {"LaterNullErrorClearsError", 200, R"({"error":{"code":"c"},"error":null,"data":3})", "3"},
    {"EmptyObjectLacksData", 200, "{}", std::nullopt, "", "网关响应缺少 data 字段",
     "网关错误（HTTP 200）：网关响应缺少 data 字段"},
    {"TopLevelNullLacksData", 200, "null", std::nullopt, "", "网关响应缺少 data 字段",
     "网关错误（HTTP 200）：网关响应缺少 data 字段"},
    {"NotJson", 200, "ok", std::nullopt, "", "网关响应不是有效的 JSON",
     "网关错误（HTTP 200）：网关响应不是有效的 JSON"},
    {"TrailingText", 200, R"({"data":1} x)", std::nullopt, "", "网关响应不是有效的 JSON",
     "网关错误（HTTP 200）：网关响应不是有效的 JSON"},
    {"EmptyBody", 200, "", std::nullopt, "", "网关响应不是有效的 JSON",
     "网关错误（HTTP 200）：网关响应不是有效的 JSON"},
    {"TopLevelArray", 200, "[1]", std::nullopt, "", "网关响应不是有效的 JSON",
     "网关错误（HTTP 200）：网关响应不是有效的 JSON"},
    {"ErrorAsText", 200, R"({"data":1,"error":"bad"})", std::nullopt, "", "网关响应不是有效的 JSON",
     "网关错误（HTTP 200）：网关响应不是有效的 JSON"},
    {"CodeAsNumber", 200, R"({"data":1,"error":{"code":5}})", std::nullopt, "",
     "网关响应不是有效的 JSON", "网关错误（HTTP 200）：网关响应不是有效的 JSON"},
    {"ErrorWinsOverData", 200, R"({"data":{},"error":{"code":"quota","message":"额度不足"}})",
     std::nullopt, "quota", "额度不足", "网关错误（HTTP 200，quota）：额度不足"},
    {"EmptyErrorUnderSuccess", 200, R"({"error":{"code":"","message":""}})", std::nullopt, "", "",
     "网关错误（HTTP 200）：网关返回了未预期的响应"},
    {"ErrorMembersNullOrExtra", 200,
     R"({"error":{"CODE":null,"Message":"m\u00e9","extra":[1]},"data":1})", std::nullopt, "", "mé",
     "网关错误（HTTP 200）：mé"},
    {"HtmlNotFound", 404, "<html>not found</html>", std::nullopt, "", "",
     "网关错误（HTTP 404）：接口或资源不存在"},
    {"CodeWithoutMessage", 401, R"({"error":{"code":"bad_key"}})", std::nullopt, "bad_key", "",
     "网关错误（HTTP 401，bad_key）：认证失败：请检查配置中的用户 Key"},
    {"NotImplementedWithoutEnvelope", 501, "", std::nullopt, "", "",
     "网关错误（HTTP 501）：网关返回了未预期的响应"},
    {"BadGatewayWithoutEnvelope", 502, "Bad Gateway", std::nullopt, "", "",
     "网关错误（HTTP 502）：网关暂时不可用，请稍后重试"},
    {"UnavailableWithoutEnvelope", 503, "{}", std::nullopt, "", "",
     "网关错误（HTTP 503）：网关暂时不可用，请稍后重试"},
    {"GatewayTimeoutWithoutEnvelope", 504, "null", std::nullopt, "", "",
     "网关错误（HTTP 504）：网关暂时不可用，请稍后重试"},
    {"MessageWithoutCode", 500, R"({"error":{"message":"任务队列已满"}})", std::nullopt, "",
     "任务队列已满", "网关错误（HTTP 500）：任务队列已满"},
    {"ErrorAsTextUnderErrorStatus", 400, R"({"error":"bad request"})", std::nullopt, "", "",
     "网关错误（HTTP 400）：网关返回了未预期的响应"},
    {"BadCodeUnderErrorStatus", 429, R"({"error":{"code":1,"message":"slow"}})", std::nullopt, "",
     "", "网关错误（HTTP 429）：请求过于频繁，请稍后重试"},
    {"DataUnderErrorStatus", 422, R"({"data":{"id":"x"}})", std::nullopt, "", "",
     "网关错误（HTTP 422）：网关返回了未预期的响应"},
    {"RedirectStatusIsNotSuccess", 302, R"({"data":1})", std::nullopt, "", "",
     "网关错误（HTTP 302）：网关返回了未预期的响应"},
};

// Holds no state; each case reaches the test through GetParam().
class DecodeEnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(DecodeEnvelopeTest, Decodes) {
  const EnvelopeCase& c = GetParam();
  util::Result<std::string> r = decodeEnvelope(c.status, std::string(c.body));
  // A success must be ok and must match the expected data exactly, spacing included.
  if (c.data) {
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, *c.data);
    return;
  }
  // If the result is unexpectedly ok, the stream prints the returned data so the failure shows it.
  ASSERT_FALSE(r.ok()) << *r;
  const util::Error& e = r.error();
  // decodeEnvelope returns no error other than a gateway one, so every failing case must be an API
  // error.
  EXPECT_TRUE(e.isApi());
  EXPECT_EQ(e.status, c.status);
  EXPECT_EQ(e.code, c.code);
  EXPECT_EQ(e.message, c.message);
  EXPECT_EQ(e.text(), c.text);
}

// Each test takes its name from the case's `name`, so names must be unique and usable as test-name
// characters.
INSTANTIATE_TEST_SUITE_P(Cases, DecodeEnvelopeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EnvelopeCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace lvg::gateway
