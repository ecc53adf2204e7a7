// Properties of the demo gateway's request framer on client bytes. Arbitrary bytes: what it
// passes on does not depend on how the stream is cut into reads, and is already in its plain
// form (passing it through again changes nothing). Well-formed requests built from the input
// (lengths with blanks and leading zeros, chunks with extensions, trailers, LF or CRLF line
// ends, bodies of arbitrary bytes): what it passes on is exactly their plain form, bodies
// untouched.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "check.h"
#include "request_framer.h"

namespace {

constexpr size_t kHeadLimit = 512;  // small, so that heads too long are reached as well

std::string whole(std::string_view in, bool* raw = nullptr) {
  lvg::demo::RequestFramer framer(kHeadLimit);
  std::string out;
  framer.feed(in, out);
  if (raw != nullptr) {
    *raw = framer.raw();
  }
  return out;
}

// The stream fed in reads of the sizes `cut` picks.
std::string inPieces(std::string_view in, unsigned cut) {
  lvg::demo::RequestFramer framer(kHeadLimit);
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
    const std::string line = "POST /v1/x" + std::to_string(shape) + " HTTP/1.1";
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks the mode and the sizes of the reads; the rest is the stream, or what
  // requests are built from.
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

  bool raw = false;
  const std::string out = whole(rest, &raw);
  CHECK(inPieces(rest, cut) == out);
  // A head too long goes through as it came, with the lines before it already plain: a second
  // pass may judge that prefix differently, so the fixed point holds only without one.
  if (!raw) {
    CHECK(whole(out) == out);
  }
  return 0;
}
