#include <windows.h>

#include "common/utf.hpp"
#include "os/console.hpp"

namespace qh::os {

void write_stderr(std::string_view utf8) {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (::GetConsoleMode(err, &mode)) {
    const auto utf16 = utf8_to_utf16(utf8);
    if (!utf16) return;
    DWORD written = 0;
    ::WriteConsoleW(err, utf16->data(), static_cast<DWORD>(utf16->size()), &written, nullptr);
    return;
  }
  while (!utf8.empty()) {
    DWORD written = 0;
    if (!::WriteFile(err, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr) || written == 0) {
      return;
    }
    utf8.remove_prefix(written);
  }
}

}  // namespace qh::os
