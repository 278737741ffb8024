#include "service/startup_error.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "common/utf.hpp"
#include "os/error.hpp"

namespace qh::service {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange kEscaped[] = {
#include "common/unicode_escapes.inc"
};

// Characters written as \u{...}: those that do not print (controls, format characters,
// unassigned code points, ...) and combining marks, which would attach to the quote before them.
bool needs_unicode_escape(char32_t c) {
  const auto* after = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), c,
                                       [](char32_t v, const CodePointRange& r) { return v < r.first; });
  return after != std::begin(kEscaped) && c <= std::prev(after)->last;
}

}  // namespace

std::string quoted_text(std::string_view utf8) {
  std::string out = "\"";
  const auto utf16 = utf8_to_utf16(utf8);
  if (!utf16) {
    // Not UTF-8: show each byte that is not ASCII as its value.
    for (const char ch : utf8) {
      const auto b = static_cast<unsigned char>(ch);
      if (b < 0x80 && !needs_unicode_escape(b) && b != '"' && b != '\\') {
        out.push_back(ch);
      } else {
        char hex[16];
        std::snprintf(hex, sizeof hex, "\\x%02x", b);
        out.append(hex);
      }
    }
    out.push_back('"');
    return out;
  }
  for (std::size_t i = 0; i < utf16->size(); ++i) {
    char32_t c = (*utf16)[i];
    if (c >= 0xD800 && c <= 0xDBFF) c = 0x10000 + ((c - 0xD800) << 10) + ((*utf16)[++i] - 0xDC00);
    switch (c) {
      case '\\': out.append("\\\\"); continue;
      case '"': out.append("\\\""); continue;
      case '\0': out.append("\\0"); continue;
      case '\t': out.append("\\t"); continue;
      case '\r': out.append("\\r"); continue;
      case '\n': out.append("\\n"); continue;
      default: break;
    }
    if (needs_unicode_escape(c)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
      out.append(hex);
    } else {
      append_utf8(out, c);
    }
  }
  out.push_back('"');
  return out;
}

std::string failure_line(const StartupError& error) {
  std::string line = "Error: ";
  if (const auto* nul = std::get_if<ArgumentHasNulByte>(&error)) {
    line.append("ArgumentHasNulByte(").append(quoted_text(nul->argument)).append(")");
  } else {
    const int code = std::get<Winapi>(error).code;
    line.append("Winapi(Os { code: ")
        .append(std::to_string(code))
        .append(", kind: ")
        .append(os::error_kind_name(code))
        .append(", message: ")
        .append(quoted_text(os::system_message(code)))
        .append(" })");
  }
  line.push_back('\n');
  return line;
}

std::variant<std::u16string, ArgumentHasNulByte> to_service_name_utf16(std::string_view text) {
  auto utf16 = utf8_to_utf16(text);
  if (!utf16) return ArgumentHasNulByte{"service name"};
  const std::size_t nul = utf16->find(u'\0');
  if (nul != std::u16string::npos && nul + 1 != utf16->size()) return ArgumentHasNulByte{"service name"};
  if (nul == std::u16string::npos) utf16->push_back(u'\0');
  return std::move(*utf16);
}

}  // namespace qh::service
