#include <windows.h>

#include <string>

#include "os/error.hpp"
#include "os/file.hpp"
#include "os/file_win.hpp"
#include "os/links_win.hpp"
#include "os/ntdll_win.hpp"
#include "os/wide_win.hpp"

namespace qh::os {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }
bool is_ascii_letter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
// A name Win32 turns into a device wherever it appears as a path's last part (and older systems
// in any part): CON, PRN, AUX, NUL, COM0-9, LPT0-9, COM and LPT with the superscript digits
// ¹ ² ³, CONIN$ and CONOUT$, in any case, followed by anything after a dot or a colon, with
// trailing spaces ("Naming Files, Paths, and Namespaces"; CreateFileW, "Consoles"). Every part
// is checked, whatever the system would do with it: such a name is never the allowed program.
bool reserved_device_name(std::wstring_view part) {
  std::wstring_view base = part.substr(0, part.find_first_of(L".:"));
  while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
  for (const std::wstring_view name : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
    if (base.size() == name.size() && starts_with_ignoring_case(base, name)) return true;
  }
  if (base.size() == 4 && (starts_with_ignoring_case(base, L"COM") || starts_with_ignoring_case(base, L"LPT"))) {
    const wchar_t digit = base[3];
    return (digit >= L'0' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' || digit == L'\u00B3';
  }
  return false;
}

bool has_reserved_part(std::wstring_view path) {
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = begin;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (reserved_device_name(path.substr(begin, end - begin))) return true;
    begin = end + 1;
  }
  return false;
}

// \\?\Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\ at the start of `path`: its length, else 0.
std::size_t volume_root_length(std::wstring_view path) {
  constexpr std::wstring_view prefix = L"\\\\?\\Volume{";
  constexpr std::size_t length = prefix.size() + 36 + 2;
  if (path.size() < length || !starts_with_ignoring_case(path, prefix)) return 0;
  for (std::size_t i = 0; i < 36; ++i) {
    const wchar_t c = path[prefix.size() + i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= L'0' && c <= L'9') || (ascii_upper(c) >= L'A' && ascii_upper(c) <= L'F');
    if (dash ? c != L'-' : !hex) return 0;
  }
  return path.substr(length - 2, 2) == L"}\\" ? length : 0;
}

}  // namespace

// FILE_FS_DEVICE_INFORMATION of the volume a handle lies on, through the documented
// NtQueryVolumeInformationFile (ntdll), looked up at run time so that no import library is needed.
// Its NTSTATUS is no system error code: a failed query is ERROR_NOT_SUPPORTED.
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
  static const auto query = ntdll_function<Query>("NtQueryVolumeInformationFile");
  if (query == nullptr) return Error{ERROR_NOT_SUPPORTED};
  IoStatusBlock io{};
  DeviceInformation out{};
  if (query(file, &io, &out, sizeof out, kFileFsDeviceInformation) < 0) return Error{ERROR_NOT_SUPPORTED};
  return out;
}

ClientPath classify_client_path(std::wstring_view path) {
  if (path.empty()) return {ClientPathKind::empty, {}};
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    // Only the two extended-length forms of a local name pass, spelt exactly: CreateFileW hands
    // the rest of a \\?\ name to the object manager unparsed.
    if (path.rfind(L"\\\\?\\", 0) == 0) {
      const std::wstring_view rest = path.substr(4);
      if (rest.size() >= 3 && is_ascii_letter(rest[0]) && rest[1] == L':' && rest[2] == L'\\') {
        if (has_reserved_part(rest)) return {ClientPathKind::reserved_name, {}};
        return {ClientPathKind::drive, std::wstring(rest.substr(0, 2)) + L"\\"};
      }
      if (const std::size_t root = volume_root_length(path)) {
        if (has_reserved_part(path.substr(root))) return {ClientPathKind::reserved_name, {}};
        return {ClientPathKind::volume, std::wstring(path.substr(0, root))};
      }
      if (starts_with_ignoring_case(rest, L"UNC\\")) return {ClientPathKind::network, {}};
      return {ClientPathKind::device, {}};
    }
    // \\.\ and \\?\ spelt with other separators are the device namespace; every other name
    // that begins with two separators names a host (WebDAV's host@SSL and host@port included).
    if ((path.size() == 3 || (path.size() > 3 && is_separator(path[3]))) && (path[2] == L'.' || path[2] == L'?')) {
      return {ClientPathKind::device, {}};
    }
    return {ClientPathKind::network, {}};
  }
  if (path.rfind(L"\\??\\", 0) == 0) return {ClientPathKind::device, {}};
  if (has_reserved_part(path)) return {ClientPathKind::reserved_name, {}};
  if (path.size() >= 3 && path[1] == L':' && is_separator(path[2])) {
    if (!is_ascii_letter(path[0])) return {ClientPathKind::device, {}};  // not a drive letter
    return {ClientPathKind::drive, std::wstring(path.substr(0, 2)) + L"\\"};
  }
  return {ClientPathKind::relative, {}};
}

bool drive_type_is_local(UINT drive_type) {
  switch (drive_type) {
    case DRIVE_FIXED:
    case DRIVE_REMOVABLE:
    case DRIVE_CDROM:
    case DRIVE_RAMDISK:
      return true;
    default:  // DRIVE_REMOTE, DRIVE_NO_ROOT_DIR, DRIVE_UNKNOWN and anything newer
      return false;
  }
}

// The name CreateFileW is given: short drive paths and names in the extended-length drive or
// volume form are used as they are; every other name that may be opened is made absolute
// against the current directory, judged again, and put into the extended-length form, which
// lifts the MAX_PATH limit. Nothing is opened before the drive is known to be local.
Result<std::wstring> client_name_to_open(const std::wstring& path) {
  ClientPath judged = classify_client_path(path);
  std::wstring name = path;
  const bool long_drive_path = judged.kind == ClientPathKind::drive && path.rfind(L"\\\\?\\", 0) != 0 &&
                               path.size() + 1 >= 248;
  if (judged.kind == ClientPathKind::relative || long_drive_path) {
    DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return last_error();
    std::wstring full(needed, L'\0');
    DWORD written = ::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (written == 0) return last_error();
    // More than the first call asked for: the current directory changed meanwhile.
    if (written >= needed) return Error{ERROR_INSUFFICIENT_BUFFER};
    full.resize(written);
    // A relative name against a current directory on a share is a network name.
    judged = classify_client_path(full);
    if (judged.kind == ClientPathKind::relative) judged.kind = ClientPathKind::device;  // never from a full path
    name = L"\\\\?\\" + full;
  }
  switch (judged.kind) {
    case ClientPathKind::drive:
    case ClientPathKind::volume:
      break;
    case ClientPathKind::network:
      return Error{ERROR_NETWORK_ACCESS_DENIED};
    case ClientPathKind::reserved_name:
      return Error{ERROR_INVALID_NAME};
    case ClientPathKind::empty:
      return Error{ERROR_PATH_NOT_FOUND};
    case ClientPathKind::device:
    case ClientPathKind::relative:
      return Error{ERROR_BAD_PATHNAME};
  }
  // A drive letter can stand for a share (a mapped network drive): its type comes from the
  // object manager's device map, before any file of the drive is opened.
  const UINT type = ::GetDriveTypeW(judged.root.c_str());
  if (!drive_type_is_local(type)) {
    if (type == DRIVE_REMOTE) return Error{ERROR_NETWORK_ACCESS_DENIED};
    if (type == DRIVE_NO_ROOT_DIR) return Error{ERROR_PATH_NOT_FOUND};
    return Error{ERROR_NOT_SUPPORTED};
  }
  return name;
}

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
  const Result<std::wstring> name = client_name_to_open(*wide);
  if (!name) return name.error();
  // Read sharing only: while the handle is open nobody can write, rename or delete the file. The
  // walk follows no link the system would reach another machine or a device through.
  Result<OwnedHandle> opened = open_walking_links(*name, false);
  if (!opened) return opened.error();
  OwnedHandle file = std::move(*opened);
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

// No fork on Windows: a committed allocation of its own, written through.
ReadBuffer::ReadBuffer(std::size_t size) {
  void* region = ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (region == nullptr) {
    error_ = static_cast<int>(::GetLastError());
    return;
  }
  data_ = static_cast<unsigned char*>(region);
  size_ = size;
  ::SecureZeroMemory(data_, size_);
}

ReadBuffer::~ReadBuffer() {
  if (data_ != nullptr) ::VirtualFree(data_, 0, MEM_RELEASE);
}

bool refused_for_path_kind(int code) {
  // What client_name_to_open refuses before any open, and a volume whose content is not local.
  return code == ERROR_NETWORK_ACCESS_DENIED || code == ERROR_BAD_PATHNAME || code == ERROR_INVALID_NAME ||
         code == ERROR_NOT_SUPPORTED;
}

Result<std::string> opened_file_name(NativeHandle file) {
  Result<std::wstring> name = final_path(file, VOLUME_NAME_DOS);
  if (!name) return name.error();
  std::wstring_view view = *name;
  if (view.rfind(L"\\\\?\\", 0) == 0 && view.size() >= 6 && view[5] == L':') view.remove_prefix(4);
  const std::optional<std::string> utf8 = wide_to_utf8(view);
  if (!utf8) return Error{ERROR_NO_UNICODE_TRANSLATION};
  return *utf8;
}

Result<std::wstring> final_path(HANDLE file, DWORD form) {
  const DWORD needed = ::GetFinalPathNameByHandleW(file, nullptr, 0, form);
  if (needed == 0) return last_error();
  std::wstring path(needed, L'\0');
  const DWORD written = ::GetFinalPathNameByHandleW(file, path.data(), needed, form);
  if (written == 0) return last_error();
  if (written >= needed) return Error{ERROR_FILE_NOT_FOUND};  // renamed meanwhile
  path.resize(written);
  return path;
}

}  // namespace qh::os
