#include <windows.h>

#include <string>

#include "os/error.hpp"
#include "os/handle.hpp"
#include "common/utf.hpp"

namespace qh::os {

void OwnedHandle::reset(NativeHandle h) {
  if (is_valid(handle_)) ::CloseHandle(handle_);
  handle_ = is_valid(h) ? h : invalid();
}

int last_error() { return static_cast<int>(::GetLastError()); }

SystemMessage lookup_system_message(int code) {
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD lookup = static_cast<DWORD>(code);
  HMODULE module = nullptr;
  // Codes with the customer bit set are NTSTATUS values mapped by NTDLL; its table has their text.
  if ((lookup & 0x10000000u) != 0) {
    module = ::GetModuleHandleW(L"NTDLL.DLL");
    if (module != nullptr) {
      lookup &= ~0x10000000u;
      flags |= FORMAT_MESSAGE_FROM_HMODULE;
    }
  }
  wchar_t buf[2048];
  DWORD n = ::FormatMessageW(flags, module, lookup, 0, buf, 2048, nullptr);
  if (n == 0) {
    const DWORD error = ::GetLastError();
    return {"OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
                std::to_string(static_cast<int>(error)) + ")",
            false};
  }
  auto text = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
  if (!text) return {"OS Error " + std::to_string(code) + " (FormatMessageW() returned invalid UTF-16)", false};
  while (!text->empty() && (text->back() == ' ' || text->back() == '\t' || text->back() == '\r' ||
                            text->back() == '\n' || text->back() == '\v' || text->back() == '\f')) {
    text->pop_back();
  }
  return {std::move(*text), true};
}

}  // namespace qh::os

namespace qh::os {

const char* error_kind_name(int code) {
  switch (code) {
    case 2: case 3: case 15: case 53: case 67: return "NotFound";
    case 5: case 10013: return "PermissionDenied";
    case 10061: return "ConnectionRefused";
    case 10054: return "ConnectionReset";
    case 1232: case 10065: return "HostUnreachable";
    case 1231: case 10051: return "NetworkUnreachable";
    case 10053: return "ConnectionAborted";
    case 10057: return "NotConnected";
    case 10048: return "AddrInUse";
    case 10049: return "AddrNotAvailable";
    case 10050: return "NetworkDown";
    case 109: case 232: return "BrokenPipe";
    case 80: case 183: return "AlreadyExists";
    case 10035: return "WouldBlock";
    case 267: return "NotADirectory";
    case 336: return "IsADirectory";
    case 145: return "DirectoryNotEmpty";
    case 19: return "ReadOnlyFilesystem";
    case 1921: return "FilesystemLoop";
    case 87: case 10022: return "InvalidInput";
    case 121: case 258: case 594: case 995: case 1053: case 1121: case 1460: case 5910:
    case 7012: case 7040: case 8014: case 8226: case 9705: case 10060: case 13805:
    case 15402: case 15403:
      return "TimedOut";
    case 39: case 112: return "StorageFull";
    case 132: return "NotSeekable";
    case 1295: case 10069: return "QuotaExceeded";
    case 223: return "FileTooLarge";
    case 170: return "ResourceBusy";
    case 1131: return "Deadlock";
    case 17: return "CrossesDevices";
    case 1142: return "TooManyLinks";
    case 123: case 161: case 206: return "InvalidFilename";
    case 120: return "Unsupported";
    case 8: case 14: return "OutOfMemory";
    default: return "Uncategorized";
  }
}

}  // namespace qh::os
