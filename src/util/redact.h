// A writer that never lets a secret through: every occurrence of a registered byte sequence is
// replaced by "***" before the bytes reach the stream below, also when an occurrence is split
// across several writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/io.h"

namespace lvg::util {

class RedactingWriter : public Writer {
 public:
  explicit RedactingWriter(Writer& inner) : inner_(inner) {}
  ~RedactingWriter() override { flush(); }
  RedactingWriter(const RedactingWriter&) = delete;
  RedactingWriter& operator=(const RedactingWriter&) = delete;

  // Hides `secret` from now on; empty texts and repeats are ignored.
  void addSecret(std::string_view secret);
  void write(std::string_view data) override;
  int fd() const override { return inner_.fd(); }
  int writeError() const override { return inner_.writeError(); }
  // Passes on what was held back because it could be the start of a secret.
  void flush();

 private:
  // The leftmost occurrence of any secret at or after `from` (the longest one when several
  // start there): its position and length, or npos.
  std::pair<size_t, size_t> findSecret(std::string_view text) const;
  // How many bytes at the end of `text` could begin a secret that is still arriving.
  size_t heldBack(std::string_view text) const;

  Writer& inner_;
  std::vector<std::string> secrets_;
  std::string pending_;
};

// The spellings a JSON encoder may give `text` inside a string: the text itself, with the
// mandatory escapes, with "<", ">", "&" and "/" escaped too, and with every non-ASCII character
// as \u escapes. Duplicates removed.
std::vector<std::string> jsonSpellings(std::string_view text);

}  // namespace lvg::util
