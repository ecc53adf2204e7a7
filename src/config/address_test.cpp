/*
 * Tests the address and key rules of config/address.h against tables of inputs.
 * normalizeGatewayURL must turn each accepted input into one exact origin and refuse every other
 * input with one exact message. The fixed loopback list and isLoopbackHost decide when plain http
 * is allowed, and validateKey applies a length rule and a printability rule to keys. Each case
 * goes through the real function, and the whole returned string is compared, so a changed message
 * or a different check order makes a case fail. The stability test feeds an origin back in,
 * because the stored form must be accepted again unchanged.
 */
#include "config/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lvg::config {
namespace {

const std::string kEmpty = "服务地址不能为空";
const std::string kParse = "服务地址无法解析，应形如 https://gateway.example.com";
const std::string kScheme = "服务地址必须是 http 或 https";
const std::string kNoHost = "服务地址缺少主机名";
const std::string kCreds = "服务地址不允许携带凭据";
const std::string kQuery = "服务地址不允许携带查询或片段";
const std::string kRoot = "服务地址必须是站点根路径";
const std::string kLoopback = "明文 HTTP 仅允许本机回环地址（localhost/127.0.0.1/::1）";

// One input and the exact origin it must normalise to.
struct Accepted {
  std::string in;
  std::string origin;
};

// One input and the exact message it must be refused with.
struct Refused {
  std::string in;
  std::string msg;
};

// The three entries and their order are fixed, and the loopback refusal message names the same
// three hosts.
TEST(AddressRules, LoopbackHostsAreExactlyThree) {
  EXPECT_EQ(loopbackHosts.size(), 3u);
  EXPECT_EQ(loopbackHosts[0], "localhost");
  EXPECT_EQ(loopbackHosts[1], "127.0.0.1");
  EXPECT_EQ(loopbackHosts[2], "::1");
}

// Matching ignores letter case and a trailing port and accepts the bracketed IPv6 form. A trailing
// dot, a longer name that starts or ends with localhost, another 127 address, another IPv6 address
// and the empty string are all not loopback.
TEST(AddressRules, LoopbackTestIgnoresCaseAndPort) {
  for (std::string_view host :
       {"localhost", "LOCALHOST", "LocalHost:8080", "127.0.0.1:1", "[::1]", "[::1]:443"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (std::string_view host : {"localhost.", "localhost.example.com", "127.0.0.2", "[::2]:80",
                                "evil-localhost", "", "127.0.0.1.nip.io"}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

// The example address must already be an origin: normalising it gives back the same string.
TEST(AddressRules, ExampleAddressNormalisesToItself) {
  auto r = normalizeGatewayURL(kExampleGatewayURL);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, kExampleGatewayURL);
}

// White space is trimmed from both ends, including U+3000 and U+00A0. The scheme is lower-cased
// while the host keeps its case, and a lone trailing slash or bare "#" is dropped. A port is kept
// as written, even an empty one after "localhost:". Percent escapes in the host are decoded, so
// "gate%77ay" becomes "gateway".
TEST(AddressRules, Accepted) {
  for (const Accepted& c : std::vector<Accepted>{
           // trimming
           {"  https://gateway.example.com  ", "https://gateway.example.com"},
           {"https://gateway.example.com\n", "https://gateway.example.com"},
           {"\t\u3000https://h.example\r\n\u00a0", "https://h.example"},
           // scheme case: lower-cased; host keeps its case
           {"HTTPS://Gateway.Example.COM", "https://Gateway.Example.COM"},
           {"HtTp://localhost", "http://localhost"},
           // ports, trailing slash
           {"https://gateway.example.com:8443", "https://gateway.example.com:8443"},
           {"https://gateway.example.com/", "https://gateway.example.com"},
           {"https://gateway.example.com:8443/", "https://gateway.example.com:8443"},
           // a bare "#" counts as no fragment
           {"https://gateway.example.com#", "https://gateway.example.com"},
           {"https://gateway.example.com/#", "https://gateway.example.com"},
           // loopback over plain http, the host kept as typed
           {"http://localhost:8080", "http://localhost:8080"},
           {"http://127.0.0.1:18347", "http://127.0.0.1:18347"},
           {"http://[::1]:8080", "http://[::1]:8080"},
           {"http://[::1]", "http://[::1]"},
           {"http://LOCALHOST", "http://LOCALHOST"},
           {"http://localhost/", "http://localhost"},
           {"http://localhost:", "http://localhost:"},
           // any host over https
           {"https://127.0.0.2", "https://127.0.0.2"},
           {"https://[::2]:443", "https://[::2]:443"},
           {"https://example.com:80", "https://example.com:80"},
           // percent escapes in the host are decoded
           {"https://gate%77ay.example.com", "https://gateway.example.com"},
           {"http://%6C%6F%63%61%6C%68%6F%73%74:8080", "http://localhost:8080"},
           {"http://LOCAL%68OST", "http://LOCALhOST"},
       }) {
    auto r = normalizeGatewayURL(c.in);
    // ASSERT stops at the first refused input and prints its message, since comparing an origin
    // that does not exist would mean nothing.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, c.origin) << c.in;
  }
}

// An escape that decodes to "@", "/", NUL, "%" or non-ASCII bytes is refused as unparsable rather
// than decoded. A bare "?" counts as a query, though a bare "#" does not. Any path other than "/",
// even an escaped one, is not root. Plain http to anything but the three loopback spellings,
// including "127.1" and a mapped IPv6 address, gets the loopback message.
TEST(AddressRules, Refused) {
  for (const Refused& c : std::vector<Refused>{
           // empty after trimming
           {"", kEmpty},
           {"   ", kEmpty},
           {"\t\n\u3000\u00a0", kEmpty},
           // the parser refuses
           {"https://a%zz.example", kParse},
           {"https://h.example:80x", kParse},
           {"https://[::1", kParse},
           {"https://h.example/\x01", kParse},
           {"https://h .example", kParse},
           {"127.0.0.1:8080", kParse},
           {"https://h.example/%zz", kParse},
           // escapes in the host that would change its meaning
           {"https://gateway.example.com%40evil.example", kParse},
           {"https://a%2Fb.example", kParse},
           {"https://a%00b.example", kParse},
           {"https://a%25b.example", kParse},
           {"https://a%C3%A9.example", kParse},
           // scheme
           {"ftp://gateway.example.com", kScheme},
           {"gateway.example.com", kScheme},
           {"gateway.example.com:8443", kScheme},
           {"localhost:8080", kScheme},
           {"//gateway.example.com", kScheme},
           {"/v1", kScheme},
           // host
           {"https://", kNoHost},
           {"https:///", kNoHost},
           {"https:gateway.example.com", kNoHost},
           {"https://user@", kNoHost},
           // credentials
           {"https://user@gateway.example.com", kCreds},
           {"https://user:pw@gateway.example.com", kCreds},
           {"https://@gateway.example.com", kCreds},
           {"http://user@remote.example", kCreds},
           // query or fragment
           {"https://gateway.example.com?", kQuery},
           {"https://gateway.example.com/?", kQuery},
           {"https://gateway.example.com?a=1", kQuery},
           {"https://gateway.example.com#top", kQuery},
           {"https://gateway.example.com/#?", kQuery},
           {"https://gateway.example.com/api?x", kQuery},
           {"https://gateway.example.com/api#x", kQuery},
           // path
           {"https://gateway.example.com/api", kRoot},
           {"https://gateway.example.com/api/", kRoot},
           {"https://gateway.example.com//", kRoot},
           {"https://gateway.example.com/%61", kRoot},
           {"https://gateway.example.com/%2F", kRoot},
           {"http://localhost/v1", kRoot},
           // loopback
           {"http://gateway.example.com", kLoopback},
           {"http://127.0.0.2", kLoopback},
           {"http://127.1", kLoopback},
           {"http://[::ffff:127.0.0.1]", kLoopback},
           {"http://[::2]:8080", kLoopback},
           {"http://localhost.example.com", kLoopback},
           {"http://:8080", kLoopback},
       }) {
    auto r = normalizeGatewayURL(c.in);
    // *r is streamed only when the assertion fails, that is, only when r holds an origin.
    ASSERT_FALSE(r.ok()) << c.in << " gave " << *r;
    EXPECT_EQ(r.error().text(), c.msg) << c.in;
    // Every refusal here must be a plain error, of neither usage nor API kind.
    EXPECT_FALSE(r.error().isUsage());
    EXPECT_FALSE(r.error().isApi());
  }
}

// What normalizeGatewayURL returns is accepted again unchanged (the configuration file stores it).
TEST(AddressRules, OriginIsStable) {
  // Each input exercises a normalising step: a case change plus a trailing slash, a slash plus a
  // bare "#", a decoded escape, and an upper-case loopback host kept as typed.
  for (const char* in : {"HTTPS://Gateway.Example.COM:8443/", "http://[::1]:8080/#",
                         "https://gate%77ay.example.com", "http://LOCALHOST"}) {
    auto once = normalizeGatewayURL(in);
    ASSERT_TRUE(once.ok()) << in;
    auto twice = normalizeGatewayURL(*once);
    ASSERT_TRUE(twice.ok()) << *once;
    EXPECT_EQ(*twice, *once);
  }
}

// For a multi-byte unit the result has n times the unit's bytes but only n characters, so byte
// length and character count differ.
std::string repeat(const std::string& unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += unit;
  }
  return s;
}

// The count in this message is in characters, not bytes: 31 copies of a three-byte character give
// 31.
std::string lengthMessage(size_t count) {
  return "Key 至少需要 32 个可打印字符（当前 " + std::to_string(count) + " 个）";
}

const std::string kNotPrintable = "Key 含有不可打印字符";

// A key of 32 characters is enough even when each is three or four bytes. An invalid byte such as
// 0xff counts as one printable character: 39 letters plus 0xff make 40, and 31 letters plus U+FFFD
// make 32. Ordinary spaces pass inside the key and at its ends.
TEST(ValidateKey, Valid) {
  for (const std::string& key : std::vector<std::string>{
           repeat("a", 32),
           repeat("a", 200),
           repeat("绘", 32),
           repeat("a", 39) + "\xff",
           "\xff" + repeat("b", 31),
           repeat("x", 19) + "  " + repeat("y", 19),
           " " + repeat("k", 38) + " ",
           repeat("é", 32),
           repeat("😀", 32),
           repeat("a", 31) + "\xef\xbf\xbd",
           repeat("!#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", 2),
       }) {
    auto st = validateKey(key);
    EXPECT_TRUE(st.ok()) << key << ": " << st.error().text();
  }
}

// Length is checked before printability: nine letters plus a tab are reported as 10 characters,
// not as an unprintable key. Once the key is 40 characters long, a tab, no-break space,
// ideographic space, zero-width space, soft hyphen, line separator, DEL, private-use character,
// trailing newline or NUL is refused.
TEST(ValidateKey, Refused) {
  struct Case {
    std::string key;
    std::string msg;
  };
  for (const Case& c : std::vector<Case>{
           {"", lengthMessage(0)},
           {repeat("a", 31), lengthMessage(31)},
           {repeat("绘", 31), lengthMessage(31)},
           {repeat("a", 9) + "\t", lengthMessage(10)},
           {repeat("a", 30) + "\xff", lengthMessage(31)},
           {repeat("a", 20) + "\t" + repeat("a", 19), kNotPrintable},
           {repeat("a", 20) + "\u00a0" + repeat("a", 19), kNotPrintable},
           {repeat("a", 20) + "\u3000" + repeat("a", 19), kNotPrintable},
           {repeat("a", 20) + "\u200b" + repeat("a", 19), kNotPrintable},
           {repeat("a", 20) + "\u00ad" + repeat("a", 19), kNotPrintable},
           {repeat("a", 20) + "\u2028" + repeat("a", 19), kNotPrintable},
           {repeat("a", 20) + "\x7f" + repeat("a", 19), kNotPrintable},
           {repeat("a", 20) + "\ue000" + repeat("a", 19), kNotPrintable},
           {repeat("a", 39) + "\n", kNotPrintable},
           {std::string(40, 'a').replace(5, 1, 1, '\0'), kNotPrintable},
       }) {
    auto st = validateKey(c.key);
    ASSERT_FALSE(st.ok()) << c.key;
    EXPECT_EQ(st.error().text(), c.msg);
    // The key itself must never appear in the message. An empty key would match at position 0, so
    // "\x01", which no message contains, is searched for instead.
    EXPECT_EQ(st.error().text().find(c.key.empty() ? "\x01" : c.key), std::string::npos);
  }
}

}  // namespace
}  // namespace lvg::config
