// UTF-8 decoding, White_Space trimming, character counting, the printable test and quoting
// of texts as double-quoted literals.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lvg::util {

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at s[pos]. An invalid or truncated sequence, a surrogate or an
// overlong form yields U+FFFD with a width of 1. `width` receives the bytes consumed.
char32_t decodeRune(std::string_view s, size_t pos, size_t& width);

// Appends the UTF-8 encoding of cp.
void appendRune(std::string& out, char32_t cp);

// True when every byte of s belongs to a valid UTF-8 sequence.
bool validUtf8(std::string_view s);

// The Unicode White_Space property (U+FEFF is not white space).
bool isSpaceRune(char32_t cp);

// Removes leading and trailing White_Space characters.
std::string_view trim(std::string_view s);

// True when nothing is left after trim().
bool isBlank(std::string_view s);

// Number of code points; each invalid byte counts as one character.
size_t countRunes(std::string_view s);

// Letters, marks, numbers, punctuation, symbols, and the ASCII space.
bool isPrintableRune(char32_t cp);

// The text as a double-quoted literal: escapes for quote, backslash and controls, \x for
// invalid bytes, \u / \U for other non-printable characters; printable ones (CJK too) stay.
std::string quote(std::string_view s);

// ASCII lower-casing; other bytes are kept.
std::string asciiLower(std::string_view s);

}  // namespace lvg::util
