#include <windows.h>

#include <string>

#include "common/utf.hpp"
#include "os/file.hpp"

namespace qh::os {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The name CreateFileW is given: short absolute names, the empty name and names already in the
// extended-length form are used as they are; everything else is made absolute against the
// current directory and put into the extended-length form, which lifts the MAX_PATH limit.
std::optional<std::wstring> name_to_open(const std::wstring& path) {
  const std::size_t units_with_nul = path.size() + 1;
  const bool drive_absolute = path.size() >= 2 && !is_separator(path[0]) && path[1] == L':' &&
                              (path.size() == 2 || is_separator(path[2]));
  const bool two_separators = path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
  const bool extended = path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\??\\", 0) == 0;
  if (path.empty() || extended || ((drive_absolute || two_separators) && units_with_nul < 248)) {
    return path;
  }
  DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::nullopt;
  std::wstring full(needed, L'\0');
  DWORD written = ::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (written == 0 || written >= needed) return std::nullopt;
  full.resize(written);
  if (full.size() >= 2 && is_separator(full[0]) && is_separator(full[1])) {
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return L"\\\\?\\" + full;
}

// FILE_FS_DEVICE_INFORMATION of the volume a handle lies on, through the documented
// NtQueryVolumeInformationFile (ntdll), looked up at run time so that no import library is needed.
struct DeviceInformation {
  ULONG device_type;
  ULONG characteristics;
};

bool query_device_information(HANDLE file, DeviceInformation& out) {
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
  if (query == nullptr) return false;
  IoStatusBlock io{};
  return query(file, &io, &out, sizeof out, kFileFsDeviceInformation) >= 0;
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

std::optional<OwnedHandle> open_for_verification(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  const auto utf16 = utf8_to_utf16(path);
  if (!utf16) return std::nullopt;
  const auto name = name_to_open(std::wstring(utf16->begin(), utf16->end()));
  if (!name) return std::nullopt;
  // Read sharing only: while the handle is open nobody can write, rename or delete the file.
  OwnedHandle file(::CreateFileW(name->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  if (!file) return std::nullopt;
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return std::nullopt;
  // A file on another machine's volume (a UNC path, a mapped network drive) could be served with
  // other bytes to the launch than to the hash.
  DeviceInformation device{};
  if (!query_device_information(file.get(), device) ||
      !volume_content_is_local(device.device_type, device.characteristics)) {
    return std::nullopt;
  }
  return file;
}

ReadResult read_file(NativeHandle file, void* buffer, std::size_t size) {
  DWORD n = 0;
  const DWORD want = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
  if (::ReadFile(file, buffer, want, &n, nullptr)) {
    return n > 0 ? ReadResult{ReadStatus::data, n} : ReadResult{ReadStatus::end, 0};
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return {ReadStatus::end, 0};
  return {ReadStatus::error, 0};
}

}  // namespace qh::os
