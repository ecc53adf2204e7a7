// What the HTTP library is given of a client's byte stream, request by request: every request
// head is read whole before any of it is passed on.
// libmicrohttpd 0.9.75 answers a head whose Content-Length it cannot parse by itself, and
// sends that answer's status line and headers twice; so a head the library would mishandle
// (a Content-Length that is not a decimal number, white space before a colon, a line without
// one, a folded line, a bare CR or a NUL, two lengths, a length with a coding, a coding other
// than chunked) reaches it as the request line and one marker field only, which the gateway
// answers with its envelope, and nothing after it is relayed. libmicrohttpd 1.0 answers some of
// these itself too, and takes a chunk extension wrongly: so heads, chunk-size lines and
// trailers reach the library in one plain form whatever the version (CRLF line ends, valid
// lengths as plain numbers, one too large for 64 bits as the largest 19-digit number, which is
// refused as too large, chunk sizes without extensions). The framer follows each request's
// framing (a length or chunks) to find the next head; bodies go through untouched.
// The request line reaches the library only when it is a method token, one space, a target of
// visible ASCII, one space and HTTP/1.0 or HTTP/1.1: libmicrohttpd cuts a target at a NUL and
// serves the path before it, and answers a version it does not know itself. Any other line is
// replaced by one the library takes (what could be read of its method and target, the bytes it
// must not get and '%' percent-encoded, HTTP/1.1) and marked refused like a head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lvg::demo {

// The field that stands for a refused head, and its values. All but kRefusedHost replace the
// head (the request line, a Host field and this one reach the library) and end the relay; the
// gateway answers them and closes. kRefusedHost is added to a head otherwise relayed as it came.
inline constexpr const char* kRefusedHeadField = "Lvg-Refused-Head";
inline constexpr const char* kRefusedLength = "content-length";  // not a decimal number
inline constexpr const char* kRefusedField = "field";      // a malformed or folded line, a bare CR
inline constexpr const char* kRefusedLengths = "lengths";  // Content-Length twice
inline constexpr const char* kRefusedLengthAndCoding = "length-and-coding";
inline constexpr const char* kRefusedCoding = "coding";  // a transfer coding other than chunked
inline constexpr const char* kRefusedHost = "host";      // HTTP/1.1 without Host
// A request line that is not method SP target SP HTTP/1.0 or HTTP/1.1 (its method and target are
// carried percent-encoded: "-" for an empty one, at most kCarriedBytes of each).
inline constexpr const char* kRefusedLine = "request-line";
// A well-formed request line whose version (HTTP/digit.digit) is neither HTTP/1.0 nor HTTP/1.1.
inline constexpr const char* kRefusedVersion = "version";
inline constexpr size_t kCarriedBytes = 1024;

class RequestFramer {
 public:
  // headLimit: a longer head goes through as it came (the library refuses it and closes).
  explicit RequestFramer(size_t headLimit);

  // Appends to `out` what the library gets of `in`, the next bytes from the client. A line
  // not yet complete is kept for the next call: the result does not depend on how the stream
  // is cut into pieces.
  void feed(std::string_view in, std::string& out);

  // True once nothing more is passed on (after a refused head or malformed chunks).
  bool ended() const { return up_ == Up::kDrop; }
  // True once the rest passes as it comes (after a head too long).
  bool raw() const { return up_ == Up::kRaw; }

 private:
  enum class Up {
    kHead,       // reading a request head
    kBody,       // `remaining` bytes of a body with a length
    kChunkSize,  // a chunk-size line
    kChunkData,  // `remaining` bytes of a chunk
    kChunkEnd,   // the line end after a chunk
    kTrailers,   // trailer lines up to an empty one
    kRaw,        // a head too long: relayed as it is, the library refuses it and closes
    kDrop,       // the gateway refuses the request and closes: nothing more goes through
  };

  void headLine(std::string& out);
  void requestLine(std::string_view text);
  void refuseHead(std::string& out);
  void endHead(std::string& out);
  void chunkLine(std::string& out);

  const size_t headLimit_;
  Up up_ = Up::kHead;
  size_t headBytes_ = 0;           // of the head being read, as received
  std::string line_;               // the line being read
  std::string head_;               // the head's lines checked so far, as they will be passed on
  size_t requestLineEnd_ = 0;      // in `head_`, after the request line (and empty lines before)
  const char* refused_ = nullptr;  // why the head is refused, once a line shows it
  bool http11_ = false;
  bool host_ = false;
  unsigned lengths_ = 0;
  unsigned codings_ = 0;
  bool chunked_ = false;
  uint64_t length_ = 0;
  uint64_t remaining_ = 0;
};

}  // namespace lvg::demo
