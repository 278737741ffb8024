// UTF-8 validation and UTF-8 <-> UTF-16 conversion (no platform calls).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qh {

// True when bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The length of the longest prefix of bytes that is well-formed UTF-8 ending on a character
// boundary: where the first malformed or unfinished character begins, or bytes.size().
std::size_t utf8_valid_length(std::string_view bytes);

// Checks UTF-8 that arrives in pieces, keeping none of them: a character may span two pieces.
class Utf8Stream {
 public:
  // False from the first byte that cannot belong to well-formed UTF-8 on.
  bool feed(std::string_view bytes);
  // True when all bytes fed so far are well-formed and end on a character boundary.
  bool complete() const { return ok_ && need_ == 0; }

 private:
  bool ok_ = true;
  int need_ = 0;  // continuation bytes still owed by the current character
  unsigned char lower_ = 0x80;
  unsigned char upper_ = 0xBF;
};

// Appends one code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// UTF-8 to UTF-16; nullopt when the input is not valid UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view utf8);

// UTF-16 to UTF-8; nullopt when the input holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view utf16);

}  // namespace qh
