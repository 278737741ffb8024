// Text for the wide-character Windows calls (Windows only).
#pragma once

#include <windows.h>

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

}  // namespace qh::os
