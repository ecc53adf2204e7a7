#include "request_framer.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace lvg::demo {
namespace {

constexpr size_t kLineLimit = 4096;  // a chunk-size or trailer line
constexpr std::string_view kLargest = "9999999999999999999";

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && blank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

bool equalCaseless(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// RFC 9110 §5.6.2.
bool tokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool visible(char c) { return c > ' ' && c < '\x7f'; }

bool digit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/" DIGIT "." DIGIT (RFC 9112 §2.3): a version, if not one the gateway speaks.
bool versionForm(std::string_view v) {
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

// A method or target as read, in the form the library may be given: the bytes `keep` refuses,
// and '%', as %XX, so that the gateway can log exactly what was read.
std::string carried(std::string_view s, bool (*keep)(char)) {
  if (s.empty()) {
    return "-";
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s.substr(0, kCarriedBytes)) {
    if (keep(c) && c != '%') {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// A line without its LF and the CR before it.
std::string_view content(const std::string& line) {
  std::string_view s(line);
  s.remove_suffix(1);
  if (!s.empty() && s.back() == '\r') {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

RequestFramer::RequestFramer(size_t headLimit) : headLimit_(headLimit) {}

void RequestFramer::feed(std::string_view in, std::string& out) {
  const char* data = in.data();
  size_t n = in.size();
  while (n > 0) {
    switch (up_) {
      case Up::kDrop:
        return;
      case Up::kRaw:
        out.append(data, n);
        return;
      case Up::kBody:
      case Up::kChunkData: {
        const auto take = static_cast<size_t>(std::min<uint64_t>(remaining_, n));
        out.append(data, take);
        data += take;
        n -= take;
        remaining_ -= take;
        if (remaining_ == 0) {
          up_ = up_ == Up::kBody ? Up::kHead : Up::kChunkEnd;
        }
        break;
      }
      case Up::kHead: {
        const auto* lf = static_cast<const char*>(std::memchr(data, '\n', n));
        const size_t take = lf != nullptr ? static_cast<size_t>(lf - data) + 1 : n;
        if (headBytes_ + take > headLimit_) {
          if (refused_ != nullptr) {
            refuseHead(out);
            return;
          }
          out += head_;
          out += line_;
          out.append(data, n);
          head_.clear();
          line_.clear();
          up_ = Up::kRaw;
          return;
        }
        headBytes_ += take;
        line_.append(data, take);
        data += take;
        n -= take;
        if (lf != nullptr) {
          headLine(out);
        }
        break;
      }
      case Up::kChunkSize:
      case Up::kChunkEnd:
      case Up::kTrailers: {
        const auto* lf = static_cast<const char*>(std::memchr(data, '\n', n));
        const size_t take = lf != nullptr ? static_cast<size_t>(lf - data) + 1 : n;
        line_.append(data, take);
        data += take;
        n -= take;
        if (lf != nullptr) {
          chunkLine(out);
        } else if (line_.size() > kLineLimit) {
          out += line_;
          line_.clear();
          up_ = Up::kDrop;  // the library finds it malformed
        }
        break;
      }
    }
  }
}

void RequestFramer::headLine(std::string& out) {
  const std::string_view text = content(line_);
  if (requestLineEnd_ == 0) {
    // Empty lines before the request line go through, and are skipped there.
    if (text.empty()) {
      head_ += "\r\n";
    } else {
      requestLine(text);
      head_ += "\r\n";
      requestLineEnd_ = head_.size();
    }
  } else if (text.empty()) {
    endHead(out);
  } else if (refused_ != nullptr) {
    // Read to the end of the head, which is answered as a whole.
  } else if (blank(text.front()) ||
             text.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
    refused_ = kRefusedField;  // a folded line, a bare CR or a NUL
  } else {
    const size_t colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    if (colon == std::string_view::npos || colon == 0 ||
        std::any_of(name.begin(), name.end(), blank)) {
      refused_ = kRefusedField;
    } else if (const std::string_view value = trim(text.substr(colon + 1));
               equalCaseless(name, "Content-Length")) {
      if (value.empty() ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        refused_ = kRefusedLength;
      } else {
        std::string_view digits =
            value.substr(std::min(value.find_first_not_of('0'), value.size()));
        if (digits.empty()) {
          digits = "0";
        } else if (digits.size() > kLargest.size()) {
          digits = kLargest;
        }
        length_ = 0;
        for (char c : digits) {
          length_ = length_ * 10 + static_cast<uint64_t>(c - '0');
        }
        ++lengths_;
        head_ += "Content-Length: ";
        head_ += digits;
        head_ += "\r\n";
      }
    } else {
      if (equalCaseless(name, "Transfer-Encoding")) {
        ++codings_;
        chunked_ = equalCaseless(value, "chunked");
      } else if (equalCaseless(name, "Host")) {
        host_ = true;
      }
      head_ += text;
      head_ += "\r\n";
    }
  }
  line_.clear();
}

// method SP request-target SP HTTP-version (RFC 9112 §3), split at the first space and the
// last, so that a refused line is carried as far as it could be read.
void RequestFramer::requestLine(std::string_view text) {
  const size_t space = text.find(' ');
  const std::string_view method = text.substr(0, space);
  std::string_view target = space == std::string_view::npos ? "" : text.substr(space + 1);
  std::string_view version;
  if (const size_t last = target.rfind(' '); last != std::string_view::npos) {
    version = target.substr(last + 1);
    target = target.substr(0, last);
  }
  const bool sound = !method.empty() && std::all_of(method.begin(), method.end(), tokenChar) &&
                     !target.empty() && std::all_of(target.begin(), target.end(), visible);
  if (sound && (version == "HTTP/1.1" || version == "HTTP/1.0")) {
    head_ += text;
    http11_ = version == "HTTP/1.1";
    return;
  }
  refused_ = sound && versionForm(version) ? kRefusedVersion : kRefusedLine;
  head_ += carried(method, tokenChar);
  head_ += ' ';
  head_ += carried(target, visible);
  head_ += " HTTP/1.1";
}

// The request line, a Host field and the marker only: the gateway answers and closes.
void RequestFramer::refuseHead(std::string& out) {
  out.append(head_, 0, requestLineEnd_);
  out += "Host: localhost\r\n";
  out += kRefusedHeadField;
  out += ": ";
  out += refused_;
  out += "\r\n\r\n";
  head_.clear();
  line_.clear();
  up_ = Up::kDrop;
}

void RequestFramer::endHead(std::string& out) {
  if (refused_ == nullptr) {
    if (codings_ > 1) {
      refused_ = kRefusedField;
    } else if (lengths_ > 1) {
      refused_ = kRefusedLengths;
    } else if (lengths_ > 0 && codings_ > 0) {
      refused_ = kRefusedLengthAndCoding;
    } else if (codings_ > 0 && !chunked_) {
      refused_ = kRefusedCoding;
    }
  }
  if (refused_ != nullptr) {
    refuseHead(out);
    return;
  }
  out += head_;
  if (http11_ && !host_) {
    // The library may refuse it itself; the gateway answers it in turn, like other refusals
    // of a request whose framing is sound.
    out += "Host: localhost\r\n";
    out += kRefusedHeadField;
    out += ": ";
    out += kRefusedHost;
    out += "\r\n";
  }
  out += "\r\n";
  if (codings_ > 0) {
    up_ = Up::kChunkSize;
  } else if (lengths_ > 0 && length_ > 0) {
    up_ = Up::kBody;
    remaining_ = length_;
  } else {
    up_ = Up::kHead;
  }
  head_.clear();
  headBytes_ = 0;
  requestLineEnd_ = 0;
  lengths_ = 0;
  codings_ = 0;
  chunked_ = false;
  host_ = false;
  http11_ = false;
  length_ = 0;
}

// Chunk-size lines go on without extensions or blanks, every line with CRLF.
void RequestFramer::chunkLine(std::string& out) {
  const std::string_view text = content(line_);
  switch (up_) {
    case Up::kChunkSize: {
      size_t digits = 0;
      uint64_t size = 0;
      while (digits < text.size() && std::isxdigit(static_cast<unsigned char>(text[digits]))) {
        const char c = text[digits];
        size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        ++digits;
      }
      if (digits == 0 || digits > 15 ||
          (digits < text.size() && text[digits] != ';' && !blank(text[digits]))) {
        out += line_;
        up_ = Up::kDrop;  // the library finds it malformed
      } else {
        out += text.substr(0, digits);
        out += "\r\n";
        if (size == 0) {
          up_ = Up::kTrailers;
        } else {
          remaining_ = size;
          up_ = Up::kChunkData;
        }
      }
      break;
    }
    case Up::kChunkEnd:
      if (text.empty()) {
        out += "\r\n";
        up_ = Up::kChunkSize;
      } else {
        out += line_;
        up_ = Up::kDrop;
      }
      break;
    default:  // a trailer line; an empty one ends the request
      out += text;
      out += "\r\n";
      if (text.empty()) {
        up_ = Up::kHead;
      }
      break;
  }
  line_.clear();
}

}  // namespace lvg::demo
