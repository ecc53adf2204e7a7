// Properties of the demo gateway's request framer on client bytes. Arbitrary bytes: what it
// passes on does not depend on how the stream is cut into reads, is already in its plain form
// (passing it through again changes nothing), and starts with a well-formed request line.
// Well-formed requests built from the input (methods and targets of any allowed bytes, HTTP/1.0
// and HTTP/1.1, lengths with blanks and leading zeros, chunks with extensions, trailers, LF or
// CRLF line ends, bodies of arbitrary bytes): what it passes on is exactly their plain form,
// bodies untouched. A request line of arbitrary bytes: passed on as it came if well-formed;
// otherwise replaced by a well-formed stand-in, marked refused, and nothing else of the head
// passed on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "check.h"
#include "request_framer.h"

namespace {

constexpr size_t kHeadLimit = 512;  // small, so that heads too long are reached as well
// Request lines alone: large enough for the longest input, so that the stand-in for a line
// longer than what it carries is reached.
constexpr size_t kLineHeadLimit = 16 * 1024;

constexpr std::string_view kTokenChars =
    "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool visible(char c) { return c >= '!' && c <= '~'; }

// method SP request-target SP version, each part as RFC 9112 §3 allows it; the version HTTP/1.0
// or HTTP/1.1 when `supported`, else any HTTP/digit.digit.
bool requestLineForm(std::string_view line, bool supported) {
  size_t i = 0;
  while (i < line.size() && kTokenChars.find(line[i]) != std::string_view::npos) {
    ++i;
  }
  if (i == 0 || i == line.size() || line[i] != ' ') {
    return false;
  }
  const size_t target = ++i;
  while (i < line.size() && visible(line[i])) {
    ++i;
  }
  if (i == target || i == line.size() || line[i] != ' ') {
    return false;
  }
  const std::string_view v = line.substr(i + 1);
  if (supported) {
    return v == "HTTP/1.0" || v == "HTTP/1.1";
  }
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

// '%' as %25, at most what the framer carries.
std::string percentOnly(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, lvg::demo::kCarriedBytes)) {
    out += c == '%' ? "%25" : std::string(1, c);
  }
  return out;
}

std::string whole(std::string_view in, bool* raw = nullptr, size_t headLimit = kHeadLimit) {
  lvg::demo::RequestFramer framer(headLimit);
  std::string out;
  framer.feed(in, out);
  if (raw != nullptr) {
    *raw = framer.raw();
  }
  return out;
}

// The stream fed in reads of the sizes `cut` picks.
std::string inPieces(std::string_view in, unsigned cut, size_t headLimit = kHeadLimit) {
  lvg::demo::RequestFramer framer(headLimit);
  std::string out;
  size_t at = 0;
  for (unsigned i = 0; at < in.size(); ++i) {
    const size_t n = 1 + ((cut >> (i % 8)) + i) % 23;
    framer.feed(in.substr(at, n), out);
    at += n;
  }
  return out;
}

// Takes bytes from the front of the input; zeros once it is used up.
struct Source {
  std::string_view rest;
  unsigned byte() {
    if (rest.empty()) {
      return 0;
    }
    const auto b = static_cast<unsigned char>(rest.front());
    rest.remove_prefix(1);
    return b;
  }
  std::string_view bytes(size_t n) {
    const std::string_view s = rest.substr(0, n);
    rest.remove_prefix(s.size());
    return s;
  }
};

// Well-formed requests from the input: `in` as a client may send them, `plain` as the
// library must get them.
void build(Source& src, std::string& in, std::string& plain) {
  while (!src.rest.empty() && in.size() < 4096) {
    const unsigned shape = src.byte();
    const std::string eol = (shape & 1) != 0 ? "\n" : "\r\n";
    const unsigned form = src.byte();
    std::string line;
    for (unsigned i = 0; i <= form % 8; ++i) {
      line += kTokenChars[src.byte() % kTokenChars.size()];
    }
    line += " /";
    for (unsigned i = 0; i < (form >> 3) % 16; ++i) {
      line += static_cast<char>('!' + src.byte() % 94);
    }
    line += (form & 0x80) != 0 ? " HTTP/1.0" : " HTTP/1.1";
    in += line + eol + "Host: h" + eol;
    plain += line + "\r\nHost: h\r\n";
    const std::string_view body = src.bytes(src.byte());
    switch ((shape >> 1) % 3) {
      case 0:  // no body
        in += eol;
        plain += "\r\n";
        break;
      case 1: {  // a length, with leading zeros and blanks after it
        const std::string zeros((shape >> 3) % 3, '0');
        const std::string blanks((shape >> 5) % 2, ' ');
        const std::string n = body.empty() ? "0" : std::to_string(body.size());
        in += "Content-Length: " + zeros + n + blanks + eol + eol;
        in += body;
        plain += "Content-Length: " + n + "\r\n\r\n";
        plain += body;
        break;
      }
      default: {  // chunks of the sizes the input picks, some with extensions; trailers
        in += "Transfer-Encoding: chunked" + eol + eol;
        plain += "Transfer-Encoding: chunked\r\n\r\n";
        size_t at = 0;
        while (at < body.size()) {
          const size_t n = std::min<size_t>(body.size() - at, 1 + src.byte() % 64);
          char size[32];
          std::snprintf(size, sizeof size, (shape & 8) != 0 ? "%zX" : "%zx", n);
          in += size + std::string((shape & 16) != 0 ? ";a=b" : "") + eol;
          in += body.substr(at, n);
          in += eol;
          plain += size + std::string("\r\n");
          plain += body.substr(at, n);
          plain += "\r\n";
          at += n;
        }
        in += "0" + eol;
        plain += "0\r\n";
        if ((shape & 32) != 0) {
          in += "X-Trailer: t" + eol;
          plain += "X-Trailer: t\r\n";
        }
        in += eol;
        plain += "\r\n";
        break;
      }
    }
  }
}

// The request line the library gets first, when a whole one was passed on.
std::string_view firstRequestLine(std::string_view out) {
  while (out.substr(0, 2) == "\r\n") {
    out.remove_prefix(2);
  }
  const size_t end = out.find("\r\n");
  return end == std::string_view::npos ? std::string_view() : out.substr(0, end);
}

// `line` (without its line end) as the request line of a head with a Host field.
void requestLine(std::string_view line, unsigned cut) {
  if (line.empty()) {
    return;  // skipped as an empty line before the request line
  }
  const std::string in = std::string(line) + "\r\nHost: h\r\n\r\n";
  if (in.size() > kLineHeadLimit) {
    return;  // a head too long goes through as it came, for the library's 414
  }
  const std::string out = whole(in, nullptr, kLineHeadLimit);
  CHECK(inPieces(in, cut, kLineHeadLimit) == out);
  if (requestLineForm(line, true)) {
    CHECK(out == in);
    return;
  }
  const std::string_view given = firstRequestLine(out);
  CHECK(requestLineForm(given, true));
  CHECK(given.substr(given.size() - 9) == " HTTP/1.1");
  const bool version = requestLineForm(line, false);
  CHECK(out == std::string(given) + "\r\nHost: localhost\r\n" + lvg::demo::kRefusedHeadField +
                   ": " + (version ? lvg::demo::kRefusedVersion : lvg::demo::kRefusedLine) +
                   "\r\n\r\n");
  if (version) {
    // Method and target as read, only '%' escaped: the gateway logs them back exactly.
    const size_t first = line.find(' ');
    const size_t last = line.rfind(' ');
    CHECK(given == percentOnly(line.substr(0, first)) + " " +
                       percentOnly(line.substr(first + 1, last - first - 1)) + " HTTP/1.1");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks the mode and the sizes of the reads; the rest is the stream, what
  // requests are built from, or a request line.
  const unsigned cut = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  if ((cut & 1) != 0) {
    Source src{rest};
    std::string in;
    std::string plain;
    build(src, in, plain);
    CHECK(whole(in) == plain);
    CHECK(inPieces(in, cut) == plain);
    return 0;
  }
  if ((cut & 2) != 0) {
    requestLine(rest.substr(0, rest.find('\n')), cut);
    return 0;
  }

  bool raw = false;
  const std::string out = whole(rest, &raw);
  CHECK(inPieces(rest, cut) == out);
  // A head too long goes through as it came, with the lines before it already plain: a second
  // pass may judge that prefix differently, so the fixed point holds only without one.
  if (!raw) {
    CHECK(whole(out) == out);
    const std::string_view line = firstRequestLine(out);
    CHECK(line.empty() || requestLineForm(line, true));
  }
  return 0;
}
