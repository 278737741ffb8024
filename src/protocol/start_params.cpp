// Decoder for the body of a start request.
//
// A hand-written single-pass reader: it walks the body once, stops at the first fault and reports
// it with the byte position clients rely on. Values of members other than `path` and `arg` are only
// checked and passed over; their nesting is tracked in a bit stack instead of by recursion, so a
// hostile body cannot exhaust the thread's stack.
#include "protocol/start_params.hpp"

#include "common/utf.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qh::protocol {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedCommaOrBrace = "expected `,` or `}`";
constexpr std::string_view kExpectedCommaOrBracket = "expected `,` or `]`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";

constexpr std::string_view kExpectRecord = "struct StartParams";
constexpr std::string_view kExpectString = "a string";

bool is_whitespace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// Bytes that stand for themselves inside a string: everything but the quote, the backslash and
// the control characters.
constexpr auto kPlainStringByte = [] {
  std::array<bool, 256> table{};
  for (std::size_t c = 0x20; c < 256; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


template <typename Integer>
void append_decimal(std::string& out, Integer value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Shortest round-trip digits, written plainly for magnitudes from 1e-5 up to (not including)
// 1e16 and with an exponent outside that range. A whole value written plainly keeps ".0" so that
// it cannot be mistaken for an integer.
void append_floating(std::string& out, double value) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));

  // The scientific form is "[-]d[.ddd]e(+|-)xx".
  std::size_t pos = 0;
  if (sci[pos] == '-') {
    out.push_back('-');
    ++pos;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t k = pos; k < e; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

  if (exponent >= -5 && exponent < 16) {
    if (exponent >= 0) {
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, whole);
        out.push_back('.');
        out.append(digits, whole, std::string::npos);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  out.push_back('e');
  append_decimal(out, exponent);
}

// The decoded string as a kind shows it: in double quotes, with quotes and backslashes escaped,
// and control characters escaped too so that the description stays on one line.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Which kinds of container enclose the value being skipped, one bit per level. The first 64
// levels live inline, so ordinary bodies never allocate for it.
class NestingStack {
 public:
  bool empty() const { return depth_ == 0; }

  void push(bool is_object) {
    const std::size_t word = depth_ / 64;
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    std::uint64_t* slot = &low_;
    if (word > 0) {
      if (high_.size() < word) high_.push_back(0);
      slot = &high_[word - 1];
    }
    if (is_object) {
      *slot |= bit;
    } else {
      *slot &= ~bit;
    }
    ++depth_;
  }

  void pop() { --depth_; }

  bool top_is_object() const {
    const std::size_t index = depth_ - 1;
    const std::size_t word = index / 64;
    const std::uint64_t bits = word == 0 ? low_ : high_[word - 1];
    return ((bits >> (index % 64)) & 1) != 0;
  }

 private:
  std::uint64_t low_ = 0;
  std::vector<std::uint64_t> high_;
  std::size_t depth_ = 0;
};

class Decoder {
 public:
  explicit Decoder(std::string_view body)
      : s_(reinterpret_cast<const unsigned char*>(body.data())), n_(body.size()) {}

  StartParamsResult decode() {
    StartParams params;
    if (read_document(params)) return params;
    return describe_fault();
  }

 private:
  enum class Field { kPath, kArg, kOther };

  bool eof() const { return i_ >= n_; }

  void skip_whitespace() {
    while (i_ < n_ && is_whitespace(s_[i_])) ++i_;
  }

  // Every fault ends up here; the return value lets callers write `return fail(...)`.
  bool fail(std::string_view text, std::size_t position) {
    fault_.assign(text);
    fault_position_ = position;
    return false;
  }
  // The byte under the cursor is the one that does not fit.
  bool fail_here(std::string_view text) { return fail(text, i_ + 1); }
  // The body ended where more was needed.
  bool fail_eof(std::string_view text) { return fail(text, n_); }

  bool fail_invalid_type(std::string_view kind, std::string_view expectation,
                         std::size_t position) {
    std::string text = "invalid type: ";
    text += kind;
    text += ", expected ";
    text += expectation;
    return fail(text, position);
  }

  std::string describe_fault() const {
    const auto* begin = reinterpret_cast<const char*>(s_);
    const std::string_view before(begin, fault_position_);
    const std::size_t line_feeds =
        static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last = before.rfind('\n');
    const std::size_t column =
        last == std::string_view::npos ? fault_position_ : fault_position_ - (last + 1);
    std::string text = fault_;
    text += " at line ";
    append_decimal(text, line_feeds + 1);
    text += " column ";
    append_decimal(text, column);
    return text;
  }

  bool read_document(StartParams& out) {
    skip_whitespace();
    if (eof()) return fail_eof(kEofValue);
    if (s_[i_] == '{') {
      if (!read_object(out)) return false;
    } else if (s_[i_] == '[') {
      if (!read_array(out)) return false;
    } else {
      return reject_value(kExpectRecord);
    }
    skip_whitespace();
    if (!eof()) return fail_here(kTrailingCharacters);
    return true;
  }

  bool read_object(StartParams& out) {
    ++i_;  // past '{'
    bool have_path = false;
    bool have_arg = false;
    std::string name;
    skip_whitespace();
    if (eof()) return fail_eof(kEofObject);
    if (s_[i_] != '}') {
      for (;;) {
        if (s_[i_] != '"') return fail_here(kKeyMustBeString);
        if (!read_string(&name)) return false;
        Field field = Field::kOther;
        if (name == "path") {
          if (have_path) return fail("duplicate field `path`", i_);
          field = Field::kPath;
        } else if (name == "arg") {
          if (have_arg) return fail("duplicate field `arg`", i_);
          field = Field::kArg;
        }

        skip_whitespace();
        if (eof()) return fail_eof(kEofObject);
        if (s_[i_] != ':') return fail_here(kExpectedColon);
        ++i_;
        skip_whitespace();

        if (field == Field::kPath) {
          if (!read_string_value(out.path)) return false;
          have_path = true;
        } else if (field == Field::kArg) {
          if (!read_string_value(out.arg)) return false;
          have_arg = true;
        } else if (!skip_value()) {
          return false;
        }

        skip_whitespace();
        if (eof()) return fail_eof(kEofObject);
        if (s_[i_] == '}') break;
        if (s_[i_] != ',') return fail_here(kExpectedCommaOrBrace);
        ++i_;
        skip_whitespace();
        if (eof()) return fail_eof(kEofValue);
        if (s_[i_] == '}') return fail_here(kTrailingComma);
      }
    }
    ++i_;  // past '}'
    if (!have_path) return fail("missing field `path`", i_);
    if (!have_arg) return fail("missing field `arg`", i_);
    return true;
  }

  bool read_array(StartParams& out) {
    ++i_;  // past '['
    skip_whitespace();
    if (eof()) return fail_eof(kEofList);
    if (s_[i_] == ']') {
      ++i_;
      return fail("invalid length 0, expected struct StartParams with 2 elements", i_);
    }
    if (!read_string_value(out.path)) return false;

    skip_whitespace();
    if (eof()) return fail_eof(kEofList);
    if (s_[i_] == ']') {
      ++i_;
      return fail("invalid length 1, expected struct StartParams with 2 elements", i_);
    }
    if (s_[i_] != ',') return fail_here(kExpectedCommaOrBracket);
    ++i_;
    skip_whitespace();
    if (eof()) return fail_eof(kEofValue);
    if (s_[i_] == ']') return fail_here(kTrailingComma);
    if (!read_string_value(out.arg)) return false;

    skip_whitespace();
    if (eof()) return fail_eof(kEofList);
    if (s_[i_] == ']') {
      ++i_;
      return true;
    }
    if (s_[i_] != ',') return fail_here(kTrailingCharacters);
    ++i_;
    skip_whitespace();
    if (eof()) return fail_eof(kTrailingCharacters);
    if (s_[i_] == ']') return fail_here(kTrailingComma);
    return fail_here(kTrailingCharacters);
  }

  // A value that has to be a string: the cursor is on its first byte (whitespace skipped).
  bool read_string_value(std::string& out) {
    if (eof()) return fail_eof(kEofValue);
    if (s_[i_] != '"') return reject_value(kExpectString);
    return read_string(&out);
  }

  // A value of the wrong kind: read it far enough to name its kind, unless it turns out to be
  // malformed first. Always fails.
  bool reject_value(std::string_view expectation) {
    const std::size_t start = i_;
    switch (s_[i_]) {
      case '"': {
        std::string text;
        if (!read_string(&text)) return false;
        std::string kind = "string ";
        append_quoted(kind, text);
        return fail_invalid_type(kind, expectation, i_);
      }
      case '[':
        return fail_invalid_type("sequence", expectation, start);
      case '{':
        return fail_invalid_type("map", expectation, start);
      case 't':
        if (!read_literal("true")) return false;
        return fail_invalid_type("boolean `true`", expectation, i_);
      case 'f':
        if (!read_literal("false")) return false;
        return fail_invalid_type("boolean `false`", expectation, i_);
      case 'n':
        if (!read_literal("null")) return false;
        return fail_invalid_type("null", expectation, i_);
      default:
        break;
    }
    if (s_[i_] != '-' && !is_digit(s_[i_])) return fail_here(kExpectedValue);
    bool integral = false;
    if (!scan_number(integral)) return false;
    std::string kind;
    if (!number_kind(std::string_view(reinterpret_cast<const char*>(s_) + start, i_ - start),
                     integral, kind)) {
      return fail(kNumberOutOfRange, i_);
    }
    return fail_invalid_type(kind, expectation, i_);
  }

  // The cursor is on the literal's first byte, which the caller has matched.
  bool read_literal(std::string_view word) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
      if (eof()) return fail_eof(kEofValue);
      if (s_[i_] != static_cast<unsigned char>(word[k])) return fail_here(kExpectedIdent);
    }
    return true;
  }

  // Checks the syntax of a number starting at the cursor and moves past it. `integral` tells
  // whether it had neither fraction nor exponent.
  bool scan_number(bool& integral) {
    integral = true;
    if (s_[i_] == '-') {
      ++i_;
      if (eof()) return fail_eof(kEofValue);
    }
    if (s_[i_] == '0') {
      ++i_;
      if (!eof() && is_digit(s_[i_])) return fail_here(kInvalidNumber);
    } else if (is_digit(s_[i_])) {
      while (!eof() && is_digit(s_[i_])) ++i_;
    } else {
      return fail_here(kInvalidNumber);
    }
    if (!eof() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (eof()) return fail_eof(kEofValue);
      if (!is_digit(s_[i_])) return fail_here(kInvalidNumber);
      while (!eof() && is_digit(s_[i_])) ++i_;
    }
    if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (eof()) return fail_eof(kEofValue);
      if (s_[i_] == '+' || s_[i_] == '-') {
        ++i_;
        if (eof()) return fail_eof(kEofValue);
      }
      if (!is_digit(s_[i_])) return fail_here(kInvalidNumber);
      while (!eof() && is_digit(s_[i_])) ++i_;
    }
    return true;
  }

  // Names the kind of a well-formed number; false when it is too large for a double.
  static bool number_kind(std::string_view text, bool integral, std::string& kind) {
    const bool negative = text.front() == '-';
    if (integral) {
      const std::string_view digits = negative ? text.substr(1) : text;
      std::uint64_t magnitude = 0;
      bool fits = true;
      for (const char d : digits) {
        const auto digit = static_cast<std::uint64_t>(d - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          fits = false;
          break;
        }
        magnitude = magnitude * 10 + digit;
      }
      const std::uint64_t negative_limit = std::uint64_t{1} << 63;
      if (fits && (!negative || magnitude <= negative_limit)) {
        kind = "integer `";
        if (negative && magnitude != 0) {
          kind.push_back('-');
        }
        append_decimal(kind, magnitude);
        kind.push_back('`');
        return true;
      }
    }

    double value = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
      if (is_overflow(text)) return false;
      value = negative ? -0.0 : 0.0;  // too small for a subnormal: it reads as zero
    }
    kind = "floating point `";
    append_floating(kind, value);
    kind.push_back('`');
    return true;
  }

  // For a number that a double cannot hold: whether it is too large rather than too small. The
  // decimal exponent of its first significant digit decides, saturated far beyond any double.
  static bool is_overflow(std::string_view text) {
    constexpr std::int64_t kSaturation = std::int64_t{1} << 40;
    std::size_t k = text.front() == '-' ? 1 : 0;
    std::int64_t order = 0;  // decimal exponent of the first significant digit, before `e`
    bool found = false;
    std::int64_t integer_digits = 0;
    while (k < text.size() && is_digit(static_cast<unsigned char>(text[k]))) {
      if (found) {
        if (integer_digits < kSaturation) ++integer_digits;
      } else if (text[k] != '0') {
        found = true;
        integer_digits = 1;
      }
      ++k;
    }
    if (found) order = integer_digits - 1;
    if (k < text.size() && text[k] == '.') {
      ++k;
      std::int64_t place = -1;
      while (k < text.size() && is_digit(static_cast<unsigned char>(text[k]))) {
        if (!found && text[k] != '0') {
          found = true;
          order = place;
        }
        if (place > -kSaturation) --place;
        ++k;
      }
    }
    std::int64_t exponent = 0;
    if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
      ++k;
      bool negative_exponent = false;
      if (text[k] == '+' || text[k] == '-') {
        negative_exponent = text[k] == '-';
        ++k;
      }
      for (; k < text.size(); ++k) {
        if (exponent < kSaturation) exponent = exponent * 10 + (text[k] - '0');
      }
      if (negative_exponent) exponent = -exponent;
    }
    return found && order + exponent >= 0;
  }

  // Reads a string whose opening quote is under the cursor and leaves the cursor after its
  // closing quote. With `out` the text is decoded into it and must be valid UTF-8; without, the
  // string is only checked (escapes and control characters, not the raw bytes' encoding).
  bool read_string(std::string* out) {
    ++i_;  // past '"'
    if (out != nullptr) out->clear();
    for (;;) {
      const std::size_t run = i_;
      while (i_ < n_ && kPlainStringByte[s_[i_]]) ++i_;
      if (out != nullptr) out->append(reinterpret_cast<const char*>(s_) + run, i_ - run);
      if (eof()) return fail_eof(kEofString);
      const unsigned char c = s_[i_];
      if (c == '"') {
        ++i_;
        break;
      }
      if (c != '\\') return fail_here(kControlCharacter);
      ++i_;
      if (!read_escape(out)) return false;
    }
    if (out != nullptr && !qh::is_valid_utf8(*out)) return fail(kInvalidCodePoint, i_);
    return true;
  }

  // The cursor is just after a backslash. A surrogate escape must be a leading one directly
  // followed by an escaped trailing one; a trailing one on its own is refused as an invalid
  // escape, a leading one without its partner as a lone leading surrogate. Each fault is placed
  // just after the byte that revealed it.
  bool read_escape(std::string* out) {
    if (eof()) return fail_eof(kEofString);
    char decoded = 0;
    switch (s_[i_]) {
      case '"':
        decoded = '"';
        break;
      case '\\':
        decoded = '\\';
        break;
      case '/':
        decoded = '/';
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case 'u': {
        ++i_;
        std::uint32_t unit = 0;
        if (!read_hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(kInvalidEscape, i_);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (eof()) return fail_eof(kEofString);
          if (s_[i_] != '\\') return fail_here(kLoneLeadingSurrogate);
          ++i_;
          if (eof()) return fail_eof(kEofString);
          if (s_[i_] != 'u') return fail_here(kLoneLeadingSurrogate);
          ++i_;
          std::uint32_t trailing = 0;
          if (!read_hex4(trailing)) return false;
          if (trailing < 0xDC00 || trailing > 0xDFFF) return fail(kLoneLeadingSurrogate, i_);
          unit = 0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00);
        }
        if (out != nullptr) qh::append_utf8(*out, unit);
        return true;
      }
      default:
        return fail_here(kInvalidEscape);
    }
    ++i_;
    if (out != nullptr) out->push_back(decoded);
    return true;
  }

  bool read_hex4(std::uint32_t& unit) {
    unit = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      if (eof()) return fail_eof(kEofString);
      const int digit = hex_value(s_[i_]);
      if (digit < 0) return fail_here(kEndOfHexEscape);
      unit = (unit << 4) | static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // Checks and passes over one value of any depth without building it.
  bool skip_value() {
    NestingStack nesting;
    for (;;) {
      // A value begins here.
      skip_whitespace();
      if (eof()) return fail_eof(kEofValue);
      bool complete = true;
      switch (s_[i_]) {
        case '"':
          if (!read_string(nullptr)) return false;
          break;
        case '{':
          ++i_;
          skip_whitespace();
          if (eof()) return fail_eof(kEofObject);
          if (s_[i_] == '}') {
            ++i_;
            break;
          }
          nesting.push(true);
          if (!skip_member_name()) return false;
          complete = false;
          break;
        case '[':
          ++i_;
          skip_whitespace();
          if (eof()) return fail_eof(kEofList);
          if (s_[i_] == ']') {
            ++i_;
            break;
          }
          nesting.push(false);
          complete = false;
          break;
        case 't':
          if (!read_literal("true")) return false;
          break;
        case 'f':
          if (!read_literal("false")) return false;
          break;
        case 'n':
          if (!read_literal("null")) return false;
          break;
        default: {
          if (s_[i_] != '-' && !is_digit(s_[i_])) return fail_here(kExpectedValue);
          bool integral = false;
          if (!scan_number(integral)) return false;
        }
      }
      if (!complete) continue;

      // A value has ended: close containers until one continues with a further element.
      for (;;) {
        if (nesting.empty()) return true;
        const bool in_object = nesting.top_is_object();
        skip_whitespace();
        if (eof()) return fail_eof(in_object ? kEofObject : kEofList);
        const unsigned char c = s_[i_];
        if (c == (in_object ? '}' : ']')) {
          ++i_;
          nesting.pop();
          continue;
        }
        if (c != ',') return fail_here(in_object ? kExpectedCommaOrBrace : kExpectedCommaOrBracket);
        ++i_;
        skip_whitespace();
        if (eof()) return fail_eof(kEofValue);
        if (in_object) {
          if (s_[i_] == '}') return fail_here(kTrailingComma);
          if (!skip_member_name()) return false;
        } else if (s_[i_] == ']') {
          return fail_here(kTrailingComma);
        }
        break;
      }
    }
  }

  // Inside a skipped object: the member name under the cursor and its colon.
  bool skip_member_name() {
    if (s_[i_] != '"') return fail_here(kKeyMustBeString);
    if (!read_string(nullptr)) return false;
    skip_whitespace();
    if (eof()) return fail_eof(kEofObject);
    if (s_[i_] != ':') return fail_here(kExpectedColon);
    ++i_;
    return true;
  }

  const unsigned char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::string fault_;
  std::size_t fault_position_ = 0;
};

}  // namespace

StartParamsResult decode_start_params(std::string_view body) {
  return Decoder(body).decode();
}

}  // namespace qh::protocol
