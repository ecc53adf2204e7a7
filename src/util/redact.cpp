/*
 * Hides registered secrets in a byte stream and lists the JSON spellings of a text. write()
 * appends new bytes to pending_, replaces each leftmost-longest match from findSecret() with
 * "***", and keeps back only the tail that heldBack() says could still grow into a secret.
 * flush(), also run by the destructor, passes that tail on unchanged. While no secret is
 * registered, write() bypasses pending_.
 */
#include "util/redact.h"

#include <algorithm>

#include "util/unicode.h"

namespace lvg::util {

// An empty secret would be found at position 0 of every text, so the loop in write() would never
// advance.
void RedactingWriter::addSecret(std::string_view secret) {
  if (secret.empty() || std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) {
    return;
  }
  secrets_.emplace_back(secret);
}

std::pair<size_t, size_t> RedactingWriter::findSecret(std::string_view text) const {
  size_t best = std::string_view::npos;
  size_t bestLen = 0;
  for (const std::string& s : secrets_) {
    size_t pos = text.find(s);
    // Ties go to the longer secret: with "abcdefgh" and "abcdefghij" in "xabcdefghijy", all ten
    // bytes are hidden rather than leaving "ij".
    if (pos != std::string_view::npos && (pos < best || (pos == best && s.size() > bestLen))) {
      best = pos;
      bestLen = s.size();
    }
  }
  return {best, bestLen};
}

size_t RedactingWriter::heldBack(std::string_view text) const {
  size_t keep = 0;
  for (const std::string& s : secrets_) {
    // A full occurrence would already have been found, so at most size - 1 bytes are held; keep
    // ends as the longest partial prefix over all secrets.
    size_t most = std::min(text.size(), s.size() - 1);
    for (size_t n = most; n > keep; --n) {
      if (text.substr(text.size() - n) == std::string_view(s).substr(0, n)) {
        keep = n;
        break;
      }
    }
  }
  return keep;
}

void RedactingWriter::write(std::string_view data) {
  if (secrets_.empty()) {
    inner_.write(data);
    return;
  }
  pending_.append(data);
  std::string out;
  std::string_view rest = pending_;
  for (;;) {
    auto [pos, len] = findSecret(rest);
    if (pos == std::string_view::npos) {
      break;
    }
    out.append(rest.substr(0, pos));
    out.append("***");
    rest.remove_prefix(pos + len);
  }
  // Example: with rest "lvg: K-0123" and the test key, "K-0123" stays in pending_ and only "lvg: "
  // is written now.
  size_t keep = heldBack(rest);
  out.append(rest.substr(0, rest.size() - keep));
  pending_ = std::string(rest.substr(rest.size() - keep));
  if (!out.empty()) {
    inner_.write(out);
  }
}

void RedactingWriter::flush() {
  if (!pending_.empty()) {
    inner_.write(pending_);
    pending_.clear();
  }
}

namespace {

enum class Escapes { kMandatory, kHtml, kAscii };

std::string escaped(std::string_view text, Escapes mode) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c < 0x20 || (mode == Escapes::kHtml && (c == '<' || c == '>' || c == '&'))) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    if (mode == Escapes::kHtml && c == '/') {
      out += "\\/";
      ++i;
      continue;
    }
    if (mode == Escapes::kAscii && c >= 0x80) {
      size_t width = 1;
      char32_t cp = decodeRune(text, i, width);
      auto unit = [&](unsigned u) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) {
          out.push_back(kHex[(u >> shift) & 15]);
        }
      };
      if (cp >= 0x10000) {
        unit(0xD800 + ((cp - 0x10000) >> 10));
        unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        unit(static_cast<unsigned>(cp));
      }
      i += width;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

}  // namespace

std::vector<std::string> jsonSpellings(std::string_view text) {
  std::vector<std::string> out;
  for (std::string s : {std::string(text), escaped(text, Escapes::kMandatory),
                        escaped(text, Escapes::kHtml), escaped(text, Escapes::kAscii)}) {
    if (std::find(out.begin(), out.end(), s) == out.end()) {
      out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace lvg::util
