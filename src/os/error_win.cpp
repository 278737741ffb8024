#include <windows.h>

#include <string>

#include "os/error.hpp"
#include "os/wide_win.hpp"

// Codes that mingw-w64's headers do not name.
#ifndef ERROR_DIRECTORY_NOT_SUPPORTED
#define ERROR_DIRECTORY_NOT_SUPPORTED 336L
#endif
#ifndef ERROR_DRIVER_CANCEL_TIMEOUT
#define ERROR_DRIVER_CANCEL_TIMEOUT 594L
#endif
#ifndef ERROR_DISK_QUOTA_EXCEEDED
#define ERROR_DISK_QUOTA_EXCEEDED 1295L
#endif
#ifndef ERROR_RESOURCE_CALL_TIMED_OUT
#define ERROR_RESOURCE_CALL_TIMED_OUT 5910L
#endif

namespace qh::os {

Error last_error() { return Error{static_cast<int>(::GetLastError())}; }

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
  auto text = wide_to_utf8(std::wstring_view(buf, n));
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
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: case ERROR_BAD_NET_NAME:
      return "NotFound";
    case ERROR_ACCESS_DENIED: case WSAEACCES: return "PermissionDenied";
    case WSAECONNREFUSED: return "ConnectionRefused";
    case WSAECONNRESET: return "ConnectionReset";
    case ERROR_HOST_UNREACHABLE: case WSAEHOSTUNREACH: return "HostUnreachable";
    case ERROR_NETWORK_UNREACHABLE: case WSAENETUNREACH: return "NetworkUnreachable";
    case WSAECONNABORTED: return "ConnectionAborted";
    case WSAENOTCONN: return "NotConnected";
    case WSAEADDRINUSE: return "AddrInUse";
    case WSAEADDRNOTAVAIL: return "AddrNotAvailable";
    case WSAENETDOWN: return "NetworkDown";
    case ERROR_BROKEN_PIPE: case ERROR_NO_DATA: return "BrokenPipe";
    case ERROR_FILE_EXISTS: case ERROR_ALREADY_EXISTS: return "AlreadyExists";
    case WSAEWOULDBLOCK: return "WouldBlock";
    case ERROR_DIRECTORY: return "NotADirectory";
    case ERROR_DIRECTORY_NOT_SUPPORTED: return "IsADirectory";
    case ERROR_DIR_NOT_EMPTY: return "DirectoryNotEmpty";
    case ERROR_WRITE_PROTECT: return "ReadOnlyFilesystem";
    case ERROR_CANT_RESOLVE_FILENAME: return "FilesystemLoop";
    case ERROR_INVALID_PARAMETER: case WSAEINVAL: return "InvalidInput";
    case ERROR_SEM_TIMEOUT: case WAIT_TIMEOUT: case ERROR_DRIVER_CANCEL_TIMEOUT:
    case ERROR_OPERATION_ABORTED: case ERROR_SERVICE_REQUEST_TIMEOUT: case ERROR_COUNTER_TIMEOUT:
    case ERROR_TIMEOUT: case ERROR_RESOURCE_CALL_TIMED_OUT: case ERROR_CTX_MODEM_RESPONSE_TIMEOUT:
    case ERROR_CTX_CLIENT_QUERY_TIMEOUT: case FRS_ERR_SYSVOL_POPULATE_TIMEOUT:
    case ERROR_DS_TIMELIMIT_EXCEEDED: case DNS_ERROR_RECORD_TIMED_OUT: case WSAETIMEDOUT:
    case ERROR_IPSEC_IKE_TIMED_OUT: case ERROR_RUNLEVEL_SWITCH_TIMEOUT:
    case ERROR_RUNLEVEL_SWITCH_AGENT_TIMEOUT:
      return "TimedOut";
    case ERROR_HANDLE_DISK_FULL: case ERROR_DISK_FULL: return "StorageFull";
    case ERROR_SEEK_ON_DEVICE: return "NotSeekable";
    case ERROR_DISK_QUOTA_EXCEEDED: case WSAEDQUOT: return "QuotaExceeded";
    case ERROR_FILE_TOO_LARGE: return "FileTooLarge";
    case ERROR_BUSY: return "ResourceBusy";
    case ERROR_POSSIBLE_DEADLOCK: return "Deadlock";
    case ERROR_NOT_SAME_DEVICE: return "CrossesDevices";
    case ERROR_TOO_MANY_LINKS: return "TooManyLinks";
    case ERROR_INVALID_NAME: case ERROR_BAD_PATHNAME: case ERROR_FILENAME_EXCED_RANGE:
      return "InvalidFilename";
    case ERROR_CALL_NOT_IMPLEMENTED: return "Unsupported";
    case ERROR_NOT_ENOUGH_MEMORY: case ERROR_OUTOFMEMORY: return "OutOfMemory";
    default: return "Uncategorized";
  }
}

}  // namespace qh::os
