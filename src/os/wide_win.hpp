// Text for the wide-character Windows calls (Windows only).
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/utf.hpp"
#include "os/result.hpp"

namespace qh::os {

// UTF-8 as UTF-16; bytes that are not UTF-8 fail as the system's own converter would, with
// ERROR_NO_UNICODE_TRANSLATION.
inline Result<std::wstring> utf8_to_wide(std::string_view utf8) {
  const auto utf16 = utf8_to_utf16(utf8);
  if (!utf16) return Error{ERROR_NO_UNICODE_TRANSLATION};
  return std::wstring(utf16->begin(), utf16->end());
}

// UTF-16 as UTF-8; nullopt for text that is not UTF-16 (a lone surrogate), which each caller
// shows in its own way.
inline std::optional<std::string> wide_to_utf8(std::wstring_view wide) {
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

// ASCII case folding, as the path and name rules of Win32 and the object manager compare their
// prefixes and device names (no locale: "i" and "I" alone, whatever the language).
inline wchar_t ascii_upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

inline bool starts_with_ignoring_case(std::wstring_view text, std::wstring_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_upper(text[i]) != ascii_upper(prefix[i])) return false;
  }
  return true;
}

}  // namespace qh::os
