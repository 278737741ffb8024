// Fuzz target for the start request body decoder. Any violated property traps, so that the fuzzer
// records the input:
// - decoding never crashes and gives the same result twice;
// - a description is valid UTF-8, starts with a known fault text and ends in a well-formed
//   " at line L column C" whose position lies within the body;
// - a record's fields are valid UTF-8 and survive being written back as JSON (object and array
//   form, with and without \u escapes) and decoded again, also with whitespace around.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/start_params.hpp"

namespace {

using qh::protocol::decode_start_params;
using qh::protocol::StartParams;
using qh::protocol::StartParamsResult;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Returns the code points of valid UTF-8, or false.
bool decode_utf8(std::string_view text, std::u32string* out) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t cp = lead;
    if (lead >= 0x80) {
      if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
      } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
      } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
      } else {
        return false;
      }
      if (text.size() - i < length) return false;
      for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (next & 0x3F);
      }
      if (length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
      if (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    }
    if (out != nullptr) out->push_back(cp);
    i += length;
  }
  return true;
}

void append_u_escape(std::string& out, unsigned unit) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

// A JSON string literal for `text`. With `escape_all`, every character other than printable ASCII
// is written as \u escapes (surrogate pairs above U+FFFF).
std::string json_string(std::string_view text, bool escape_all) {
  std::string out = "\"";
  if (!escape_all) {
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (ch == '"' || ch == '\\') {
        out.push_back('\\');
        out.push_back(ch);
      } else if (c < 0x20) {
        append_u_escape(out, c);
      } else {
        out.push_back(ch);
      }
    }
  } else {
    std::u32string code_points;
    check(decode_utf8(text, &code_points));
    for (const char32_t cp : code_points) {
      if (cp >= 0x20 && cp < 0x7F && cp != '"' && cp != '\\') {
        out.push_back(static_cast<char>(cp));
      } else if (cp < 0x10000) {
        append_u_escape(out, static_cast<unsigned>(cp));
      } else {
        const auto offset = static_cast<unsigned>(cp - 0x10000);
        append_u_escape(out, 0xD800 + (offset >> 10));
        append_u_escape(out, 0xDC00 + (offset & 0x3FF));
      }
    }
  }
  out.push_back('"');
  return out;
}

bool same(const StartParamsResult& a, const StartParamsResult& b) {
  return a == b;
}

// Reads decimal digits ending at `end` (exclusive) backwards; the digits' start goes to `begin`.
bool parse_number_before(std::string_view text, std::size_t end, std::size_t& begin,
                         std::uint64_t& value) {
  begin = end;
  while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9') --begin;
  const std::size_t count = end - begin;
  if (count == 0 || count > 19) return false;
  if (count > 1 && text[begin] == '0') return false;  // no leading zeros
  value = 0;
  for (std::size_t k = begin; k < end; ++k) value = value * 10 + (text[k] - '0');
  return true;
}

bool starts_with_known_fault(std::string_view text) {
  static constexpr std::string_view kExact[] = {
      "EOF while parsing a value",
      "EOF while parsing an object",
      "EOF while parsing a list",
      "EOF while parsing a string",
      "expected `:`",
      "expected `,` or `}`",
      "expected `,` or `]`",
      "expected ident",
      "expected value",
      "key must be a string",
      "trailing comma",
      "trailing characters",
      "invalid number",
      "number out of range",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "invalid escape",
      "unexpected end of hex escape",
      "lone leading surrogate in hex escape",
      "invalid unicode code point",
      "missing field `path`",
      "missing field `arg`",
      "duplicate field `path`",
      "duplicate field `arg`",
      "invalid length 0, expected struct StartParams with 2 elements",
      "invalid length 1, expected struct StartParams with 2 elements",
  };
  for (const std::string_view known : kExact) {
    if (text == known) return true;
  }
  if (text.rfind("invalid type: ", 0) != 0) return false;
  return text.ends_with(", expected struct StartParams") || text.ends_with(", expected a string");
}

void check_description(std::string_view body, std::string_view description) {
  check(decode_utf8(description, nullptr));

  // "<fault> at line L column C"
  std::size_t column_begin = 0;
  std::uint64_t column = 0;
  check(parse_number_before(description, description.size(), column_begin, column));
  constexpr std::string_view kColumn = " column ";
  check(column_begin >= kColumn.size());
  check(description.substr(column_begin - kColumn.size(), kColumn.size()) == kColumn);
  std::size_t line_begin = 0;
  std::uint64_t line = 0;
  check(parse_number_before(description, column_begin - kColumn.size(), line_begin, line));
  constexpr std::string_view kLine = " at line ";
  check(line_begin >= kLine.size());
  check(description.substr(line_begin - kLine.size(), kLine.size()) == kLine);
  check(line >= 1);
  check(starts_with_known_fault(description.substr(0, line_begin - kLine.size())));

  // The position the suffix names must lie within the body, on the line it names.
  std::size_t line_start = 0;
  for (std::uint64_t seen = 1; seen < line; ++seen) {
    const std::size_t feed = body.find('\n', line_start);
    check(feed != std::string_view::npos);
    line_start = feed + 1;
  }
  check(column <= body.size() - line_start);
  const std::size_t position = line_start + static_cast<std::size_t>(column);
  check(body.substr(line_start, position - line_start).find('\n') == std::string_view::npos);
}

void check_round_trip(const StartParams& record) {
  check(decode_utf8(record.path, nullptr));
  check(decode_utf8(record.arg, nullptr));
  for (const bool escape_all : {false, true}) {
    const std::string path = json_string(record.path, escape_all);
    const std::string arg = json_string(record.arg, escape_all);
    const StartParamsResult expected = record;
    check(same(decode_start_params("{\"path\":" + path + ",\"arg\":" + arg + "}"), expected));
    check(same(decode_start_params("{\"arg\":" + arg + ",\"path\":" + path + "}"), expected));
    check(same(decode_start_params(" \r\n[\t" + path + " ,\n" + arg + "]\n "), expected));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const StartParamsResult first = decode_start_params(body);
  check(same(first, decode_start_params(body)));
  if (const auto* record = std::get_if<StartParams>(&first)) {
    check_round_trip(*record);
    // Whitespace around an accepted document changes nothing.
    check(same(decode_start_params(" \t\n" + std::string(body) + "\r\n "), first));
  } else {
    check_description(body, std::get<std::string>(first));
  }
  return 0;
}
