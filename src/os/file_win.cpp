#include <windows.h>

#include <string>

#include "os/error.hpp"
#include "os/file.hpp"
#include "os/wide_win.hpp"

namespace qh::os {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The name CreateFileW is given: short absolute names, the empty name and names already in the
// extended-length form are used as they are; everything else is made absolute against the
// current directory and put into the extended-length form, which lifts the MAX_PATH limit.
Result<std::wstring> name_to_open(const std::wstring& path) {
  const std::size_t units_with_nul = path.size() + 1;
  const bool drive_absolute = path.size() >= 2 && !is_separator(path[0]) && path[1] == L':' &&
                              (path.size() == 2 || is_separator(path[2]));
  const bool two_separators = path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
  const bool extended = path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\??\\", 0) == 0;
  if (path.empty() || extended || ((drive_absolute || two_separators) && units_with_nul < 248)) {
    return path;
  }
  DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return last_error();
  std::wstring full(needed, L'\0');
  DWORD written = ::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (written == 0) return last_error();
  // More than the first call asked for: the current directory changed meanwhile.
  if (written >= needed) return Error{ERROR_INSUFFICIENT_BUFFER};
  full.resize(written);
  if (full.size() >= 2 && is_separator(full[0]) && is_separator(full[1])) {
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return L"\\\\?\\" + full;
}

// FILE_FS_DEVICE_INFORMATION of the volume a handle lies on, through the documented
// NtQueryVolumeInformationFile (ntdll), looked up at run time so that no import library is needed.
// Its NTSTATUS is no system error code: a failed query is ERROR_NOT_SUPPORTED.
struct DeviceInformation {
  ULONG device_type;
  ULONG characteristics;
};

Result<DeviceInformation> query_device_information(HANDLE file) {
  struct IoStatusBlock {
    union {
      LONG status;
      void* pointer;
    };
    ULONG_PTR information;
  };
  using Query = LONG(WINAPI*)(HANDLE, IoStatusBlock*, void*, ULONG, int);
  constexpr int kFileFsDeviceInformation = 4;
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryVolumeInformationFile")));
  if (query == nullptr) return Error{ERROR_NOT_SUPPORTED};
  IoStatusBlock io{};
  DeviceInformation out{};
  if (query(file, &io, &out, sizeof out, kFileFsDeviceInformation) < 0) return Error{ERROR_NOT_SUPPORTED};
  return out;
}

}  // namespace

bool volume_content_is_local(unsigned long device_type, unsigned long characteristics) {
  constexpr unsigned long kRemoteDevice = 0x10;  // FILE_REMOTE_DEVICE
  constexpr unsigned long kNetworkTypes[] = {
      0x06,  // FILE_DEVICE_DFS
      0x12,  // FILE_DEVICE_NETWORK
      0x14,  // FILE_DEVICE_NETWORK_FILE_SYSTEM (SMB redirector, NFS client, WebDAV)
      0x28,  // FILE_DEVICE_NETWORK_REDIRECTOR
      0x35,  // FILE_DEVICE_DFS_FILE_SYSTEM
      0x36,  // FILE_DEVICE_DFS_VOLUME
  };
  if ((characteristics & kRemoteDevice) != 0) return false;
  for (const unsigned long type : kNetworkTypes) {
    if (device_type == type) return false;
  }
  return true;
}

Result<OwnedHandle> open_for_verification(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Error{ERROR_INVALID_NAME};
  const Result<std::wstring> wide = utf8_to_wide(path);
  if (!wide) return wide.error();
  const Result<std::wstring> name = name_to_open(*wide);
  if (!name) return name.error();
  // Read sharing only: while the handle is open nobody can write, rename or delete the file.
  OwnedHandle file(::CreateFileW(name->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  if (!file) return last_error();
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return Error{ERROR_ACCESS_DENIED};
  // A file on another machine's volume (a UNC path, a mapped network drive) could be served with
  // other bytes to the launch than to the hash.
  const Result<DeviceInformation> device = query_device_information(file.get());
  if (!device) return device.error();
  if (!volume_content_is_local(device->device_type, device->characteristics)) {
    return Error{ERROR_NOT_SUPPORTED};
  }
  return file;
}

Result<std::size_t> read_file(NativeHandle file, void* buffer, std::size_t size) {
  Result<std::size_t> n = read_handle(file, buffer, size);
  if (!n && (n.error().code == ERROR_HANDLE_EOF || n.error().code == ERROR_BROKEN_PIPE)) return std::size_t{0};
  return n;
}

}  // namespace qh::os
