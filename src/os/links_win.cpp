#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <cwchar>
#include <optional>
#include <string>

#include "os/error.hpp"
#include "os/file_win.hpp"
#include "os/links_win.hpp"
#include "os/ntdll_win.hpp"
#include "os/trust_win.hpp"
#include "os/wide_win.hpp"

namespace qh::os {
namespace {

constexpr unsigned long kTagSymlink = 0xA000000C;     // IO_REPARSE_TAG_SYMLINK
constexpr unsigned long kTagMountPoint = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT
constexpr unsigned long kNameSurrogate = 0x20000000;  // IsReparseTagNameSurrogate
constexpr unsigned long kSymlinkRelative = 1;         // SYMLINK_FLAG_RELATIVE

std::vector<std::wstring> split_parts(std::wstring_view text) {
  std::vector<std::wstring> parts;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find(L'\\', begin);
    parts.emplace_back(text.substr(begin, end == std::wstring_view::npos ? std::wstring_view::npos : end - begin));
    if (end == std::wstring_view::npos) return parts;
    begin = end + 1;
  }
}

LinkTarget refused(int error) { return {LinkTarget::refused, {}, {}, error}; }

// The names below a root in an NT name: no "." or ".." (the object manager and the file systems
// take them as names, which NTFS refuses), no empty name but one after a last separator.
LinkTarget absolute_target(std::wstring root, std::wstring_view below) {
  LinkTarget target{LinkTarget::absolute, std::move(root), {}, 0};
  if (below.empty()) return target;
  target.parts = split_parts(below);
  if (target.parts.back().empty()) target.parts.pop_back();
  for (const std::wstring& part : target.parts) {
    if (part == L"." || part == L".." || !acceptable_part(part)) return refused(ERROR_INVALID_NAME);
  }
  return target;
}

// NTSTATUS as a system error code.
int nt_error(LONG status) {
  using ToDos = ULONG(WINAPI*)(LONG);
  static const auto to_dos = ntdll_function<ToDos>("RtlNtStatusToDosError");
  if (to_dos == nullptr) return ERROR_NOT_SUPPORTED;
  return static_cast<int>(to_dos(status));
}

// NtCreateFile and NtQueryDirectoryFile (documented, ntdll), looked up at run time as the
// volume query is.
using NtCreateFileCall = LONG(WINAPI*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*, LARGE_INTEGER*,
                                       ULONG, ULONG, ULONG, ULONG, void*, ULONG);
using NtQueryDirectoryFileCall = LONG(WINAPI*)(HANDLE, HANDLE, void*, void*, IO_STATUS_BLOCK*, void*, ULONG, int,
                                               BOOLEAN, UNICODE_STRING*, BOOLEAN);

constexpr ULONG kFileOpen = 1;                       // FILE_OPEN
constexpr ULONG kSynchronousIo = 0x20;               // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kDirectory = 0x1;                    // FILE_DIRECTORY_FILE
constexpr ULONG kCompleteIfOplocked = 0x100;         // FILE_COMPLETE_IF_OPLOCKED
constexpr ULONG kNonDirectory = 0x40;                // FILE_NON_DIRECTORY_FILE
constexpr ULONG kOpenReparsePoint = 0x00200000;      // FILE_OPEN_REPARSE_POINT
constexpr int kFileFullDirectoryInformation = 2;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kFolderAccess = FILE_TRAVERSE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;

// Should a name still reach a named pipe's server, the server may learn who the service is but
// cannot act as it (SECURITY_IDENTIFICATION). This protects named-pipe clients only: an SMB or
// WebDAV sign-in happens whatever the level, which is why nothing on another machine is opened.
SECURITY_QUALITY_OF_SERVICE identification_only() {
  SECURITY_QUALITY_OF_SERVICE qos{};
  qos.Length = sizeof qos;
  qos.ImpersonationLevel = SecurityIdentification;
  qos.ContextTrackingMode = SECURITY_STATIC_TRACKING;
  qos.EffectiveOnly = FALSE;
  return qos;
}

// One name below a folder's handle, never following a reparse point it meets.
Result<OwnedHandle> open_below(HANDLE folder, const std::wstring& part, ACCESS_MASK access, ULONG share,
                               ULONG options) {
  static const auto create = ntdll_function<NtCreateFileCall>("NtCreateFile");
  if (create == nullptr) return Error{ERROR_NOT_SUPPORTED};
  if (part.size() > 32767) return Error{ERROR_FILENAME_EXCED_RANGE};
  UNICODE_STRING name;
  name.Buffer = const_cast<wchar_t*>(part.c_str());
  name.Length = name.MaximumLength = static_cast<USHORT>(part.size() * sizeof(wchar_t));
  SECURITY_QUALITY_OF_SERVICE qos = identification_only();
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = folder;
  attributes.ObjectName = &name;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;
  attributes.SecurityQualityOfService = &qos;
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  const LONG status = create(&handle, access, &attributes, &io, nullptr, 0, share, kFileOpen,
                             options | kSynchronousIo, nullptr, 0);
  if (status < 0) return Error{nt_error(status)};
  return OwnedHandle(handle);
}

// What the folder's listing says of one name, read before the name is opened. A listing follows
// nothing and gives a reparse point's tag with its attributes (in FILE_FULL_DIR_INFORMATION's
// EaSize, which FindFirstFileW hands on as WIN32_FIND_DATAW's dwReserved0, documented as the tag). Wine opens through the host's symbolic links whatever the open asks, but its
// listings show a link to a folder as a reparse point (of tag 0): so that is judged here, before
// any open. A listing's name filter holds only for the first query of a handle, so each name gets
// a fresh handle of the folder.
Result<EntryFacts> listed_entry(HANDLE folder, const std::wstring& part, bool last) {
  static const auto query = ntdll_function<NtQueryDirectoryFileCall>("NtQueryDirectoryFile");
  if (query == nullptr) return Error{ERROR_NOT_SUPPORTED};
  OwnedHandle listing(::ReOpenFile(folder, FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!listing) return last_error();
  UNICODE_STRING mask;
  mask.Buffer = const_cast<wchar_t*>(part.c_str());
  mask.Length = mask.MaximumLength = static_cast<USHORT>(part.size() * sizeof(wchar_t));
  struct FullDirectoryInformation {
    ULONG next_entry_offset;
    ULONG file_index;
    LARGE_INTEGER times[4];
    LARGE_INTEGER end_of_file;
    LARGE_INTEGER allocation_size;
    ULONG file_attributes;
    ULONG file_name_length;
    ULONG ea_size;  // the reparse tag when FILE_ATTRIBUTE_REPARSE_POINT is set
    WCHAR file_name[1];
  };
  alignas(8) unsigned char buffer[sizeof(FullDirectoryInformation) + 520 * sizeof(wchar_t)];
  IO_STATUS_BLOCK io{};
  const LONG status = query(listing.get(), nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                            kFileFullDirectoryInformation, TRUE, &mask, TRUE);
  if (status < 0) {
    // STATUS_NO_SUCH_FILE, or STATUS_NO_MORE_FILES: nothing of that name.
    const bool missing = status == static_cast<LONG>(0xC000000F) || status == static_cast<LONG>(0x80000006);
    if (missing) return Error{last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND};
    return Error{nt_error(status)};
  }
  const auto* entry = reinterpret_cast<const FullDirectoryInformation*>(buffer);
  return EntryFacts{entry->file_attributes, entry->ea_size};
}

Result<EntryFacts> handle_facts(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) return last_error();
  return EntryFacts{info.FileAttributes, info.ReparseTag};
}

Result<LinkData> read_link_data(HANDLE handle) {
  std::vector<unsigned char> buffer(16 * 1024);  // MAXIMUM_REPARSE_DATA_BUFFER_SIZE
  DWORD returned = 0;
  if (!::DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()),
                         &returned, nullptr)) {
    return last_error();
  }
  return parse_link_data(buffer.data(), returned);
}

Result<bool> same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  if (!::GetFileInformationByHandle(a, &first) || !::GetFileInformationByHandle(b, &second)) return last_error();
  return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

// A volume's root folder, once its drive is known to be local.
Result<OwnedHandle> open_volume_root(const std::wstring& root) {
  const UINT type = ::GetDriveTypeW(root.c_str());
  if (!drive_type_is_local(type)) {
    if (type == DRIVE_REMOTE) return Error{ERROR_NETWORK_ACCESS_DENIED};
    if (type == DRIVE_NO_ROOT_DIR) return Error{ERROR_PATH_NOT_FOUND};
    return Error{ERROR_NOT_SUPPORTED};
  }
  const std::wstring name = root.rfind(L"\\\\?\\", 0) == 0 ? root : L"\\\\?\\" + root;
  OwnedHandle handle(::CreateFileW(name.c_str(), kFolderAccess, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT |
                                       SECURITY_IDENTIFICATION,
                                   nullptr));
  if (!handle) return last_error();
  return handle;
}

// The walk's calls on this system.
struct SystemCalls {
  using Handle = OwnedHandle;
  Result<OwnedHandle> open_root(const std::wstring& root) { return open_volume_root(root); }
  Result<EntryFacts> listed(const OwnedHandle& folder, const std::wstring& part, bool last) {
    return listed_entry(folder.get(), part, last);
  }
  // A folder is opened as one (FILE_DIRECTORY_FILE): should its name have become a file since
  // the listing, NtCreateFile fails with STATUS_NOT_A_DIRECTORY ("the file being opened must be a
  // directory": NtCreateFile, CreateOptions) instead of opening that file. Nor does the open
  // wait for an oplock break (FILE_COMPLETE_IF_OPLOCKED, NtCreateFile's CreateOptions: the create
  // completes at once, with STATUS_OPLOCK_BREAK_IN_PROGRESS, instead of blocking; the file system
  // breaks the oplock "without blocking or pending the operation", FsRtlOplockBreakH): a folder's
  // owner may hold a read-handle oplock on it and an open of it that denies our access, whose
  // break would otherwise wait for that owner (MS-FSA 2.1.5.1.2, OPEN_BREAK_H). Such an open ends
  // at once instead, and that folder is not walked.
  Result<OwnedHandle> open(const OwnedHandle& folder, const std::wstring& part, OpenAs as) {
    if (as == OpenAs::file) return open_below(folder.get(), part, GENERIC_READ, FILE_SHARE_READ, kOpenReparsePoint);
    return open_below(folder.get(), part, kFolderAccess, kShareAll, kOpenReparsePoint | kDirectory | kCompleteIfOplocked);
  }
  Result<EntryFacts> facts(const OwnedHandle& handle) { return handle_facts(handle.get()); }
  Result<LinkData> read_link(const OwnedHandle& handle) { return read_link_data(handle.get()); }
  // The filter serves the data only to an open that lets it: the same name is opened again and
  // must be the same file (the first handle, without delete sharing, keeps the name from being
  // taken away meanwhile).
  Result<OwnedHandle> open_data(const OwnedHandle& folder, const std::wstring& part, const OwnedHandle& first) {
    Result<OwnedHandle> data = open_below(folder.get(), part, GENERIC_READ, FILE_SHARE_READ, kNonDirectory);
    if (!data) return data.error();
    const Result<bool> same = same_file(first.get(), data->get());
    if (!same) return same.error();
    if (!*same) return Error{ERROR_FILE_NOT_FOUND};
    return data;
  }
};

}  // namespace

ReparseAction reparse_action(unsigned long attributes, unsigned long tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return ReparseAction::plain;
  if (tag == kTagSymlink || tag == kTagMountPoint) return ReparseAction::link;
  // Tag 0 is IO_REPARSE_TAG_RESERVED_ZERO, which no file system sets: where it is reported the
  // entry is a link of unknown target (Wine's way of showing the host's link to a folder).
  if (tag == 0 || (tag & kNameSurrogate) != 0) return ReparseAction::refused;
  return ReparseAction::filtered;
}

// The listing names an entry without opening it (listed_entry): what it already shows to be no
// folder is refused there, so that a name that leads nowhere but into a file another account
// made (where a folder on PATH is missing, below a folder that lets users create: C:\) is never
// opened, and no oplock on that file can hold the walk. A link stands where a folder is only with
// the directory attribute (a junction, a mount point, a symbolic link made for a folder).
Result<OpenAs> listed_open(const EntryFacts& listed, bool want_file, bool last) {
  const ReparseAction action = reparse_action(listed.attributes, listed.tag);
  if (action == ReparseAction::refused) return Error{ERROR_CANT_ACCESS_FILE};
  const bool is_folder = (listed.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (want_file) {
    if (is_folder && action == ReparseAction::plain) return Error{ERROR_ACCESS_DENIED};
    return OpenAs::file;
  }
  if (!is_folder) return Error{last ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND};
  return OpenAs::folder;
}

Result<LinkData> parse_link_data(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const auto u16 = [&](std::size_t at) { return static_cast<std::size_t>(bytes[at] | (bytes[at + 1] << 8)); };
  const auto u32 = [&](std::size_t at) {
    return static_cast<unsigned long>(u16(at)) | (static_cast<unsigned long>(u16(at + 2)) << 16);
  };
  if (size < 8) return Error{ERROR_INVALID_REPARSE_DATA};
  LinkData link{u32(0), {}, {}, false};
  if (link.tag != kTagSymlink && link.tag != kTagMountPoint) return Error{ERROR_REPARSE_TAG_MISMATCH};
  // Header (tag, data length, reserved), then the four name offsets and lengths, then (symbolic
  // links only) the flags, then the path buffer the offsets count from.
  const std::size_t data_length = u16(4);
  const std::size_t names = link.tag == kTagSymlink ? 20 : 16;
  if (size < 8 + data_length || data_length < names - 8) return Error{ERROR_INVALID_REPARSE_DATA};
  const std::size_t end = 8 + data_length;
  const auto name_at = [&](std::size_t offset, std::size_t length, std::wstring& out) {
    if (offset % 2 != 0 || length % 2 != 0 || names + offset + length > end) return false;
    out.resize(length / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<wchar_t>(u16(names + offset + 2 * i));
    return true;
  };
  if (!name_at(u16(8), u16(10), link.substitute_name) || !name_at(u16(12), u16(14), link.print_name)) {
    return Error{ERROR_INVALID_REPARSE_DATA};
  }
  link.relative = link.tag == kTagSymlink && (u32(16) & kSymlinkRelative) != 0;
  return link;
}

bool acceptable_part(std::wstring_view part) {
  if (part.empty() || part.find_first_of(L":*?<>\"/") != std::wstring_view::npos) return false;
  if (part == L"." || part == L"..") return true;
  return classify_client_path(part).kind != ClientPathKind::reserved_name;
}

// The I/O manager follows a link's substitute name: a relative one (symbolic links only) below
// the folder that holds the link, an absolute one from the object manager's root, where the
// \??\ folder stands for the service's own DOS devices ("Symbolic Link Reparse Data Buffer", MS-FSCC; "Naming
// Files, Paths, and Namespaces"). The print name is for people and is never opened: it decides
// nothing. Followed: drive letters and volume names of the service's devices (the drive type is
// checked next, as for a client's text); refused: \??\UNC\ and \Device\Mup\ (another machine),
// and every other object-manager name (\RPC Control\, \Device\…, \GLOBAL??\, pipes, a volume
// itself), whose symbolic links can lead anywhere, another machine included.
LinkTarget judge_link_target(const LinkData& link) {
  const std::wstring_view name = link.substitute_name;
  if (name.empty()) return refused(ERROR_INVALID_NAME);
  if (link.relative) {
    if (name[0] == L'\\') return refused(ERROR_BAD_PATHNAME);  // from the root of the link's volume
    LinkTarget target{LinkTarget::relative, {}, split_parts(name), 0};
    if (target.parts.back().empty()) target.parts.pop_back();
    std::vector<std::wstring> kept;
    for (std::wstring& part : target.parts) {
      if (!acceptable_part(part)) return refused(ERROR_INVALID_NAME);
      if (part != L".") kept.push_back(std::move(part));
    }
    target.parts = std::move(kept);
    return target;
  }
  if (starts_with_ignoring_case(name, L"\\Device\\Mup")) {
    return refused(ERROR_NETWORK_ACCESS_DENIED);
  }
  if (name.rfind(L"\\??\\", 0) != 0) return refused(ERROR_BAD_PATHNAME);
  // \??\X:\… and \??\Volume{…}\… are \\?\X:\… and \\?\Volume{…}\… to Win32: the client's rules.
  const std::wstring win32 = L"\\\\?\\" + std::wstring(name.substr(4));
  const ClientPath judged = classify_client_path(win32);
  switch (judged.kind) {
    case ClientPathKind::drive:
      return absolute_target(judged.root, std::wstring_view(win32).substr(4 + judged.root.size()));
    case ClientPathKind::volume:
      return absolute_target(judged.root, std::wstring_view(win32).substr(judged.root.size()));
    case ClientPathKind::network:
      return refused(ERROR_NETWORK_ACCESS_DENIED);
    case ClientPathKind::reserved_name:
      return refused(ERROR_INVALID_NAME);
    default:
      return refused(ERROR_BAD_PATHNAME);
  }
}

Result<OwnedHandle> open_walking_links(const std::wstring& name, bool folder) {
  // The name as the system itself would make it absolute: CreateFileW resolves "." and ".." and
  // drops trailing dots and spaces for every name not in the \\?\ form (GetFullPathNameW).
  std::wstring full = name;
  if (name.rfind(L"\\\\?\\", 0) != 0) {
    const DWORD needed = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return last_error();
    full.assign(needed, L'\0');
    const DWORD written = ::GetFullPathNameW(name.c_str(), needed, full.data(), nullptr);
    if (written == 0) return last_error();
    if (written >= needed) return Error{ERROR_INSUFFICIENT_BUFFER};
    full.resize(written);
    full = L"\\\\?\\" + full;
  }
  const ClientPath judged = classify_client_path(full);
  if (judged.kind != ClientPathKind::drive && judged.kind != ClientPathKind::volume) return Error{ERROR_BAD_PATHNAME};
  const std::size_t root_end = judged.kind == ClientPathKind::drive ? 4 + judged.root.size() : judged.root.size();
  std::vector<std::wstring> parts;
  if (full.size() > root_end) {
    parts = split_parts(std::wstring_view(full).substr(root_end));
    if (parts.back().empty() && folder) parts.pop_back();  // "C:\tools\" names the folder
  }
  SystemCalls calls;
  return walk_links(calls, judged.root, std::move(parts), folder);
}

std::wstring kept_search_path(std::wstring_view value, const std::function<bool(const std::wstring&)>& passes) {
  std::wstring kept;
  std::size_t begin = 0;
  while (begin <= value.size()) {
    std::size_t end = value.find(L';', begin);
    if (end == std::wstring_view::npos) end = value.size();
    const std::wstring folder(value.substr(begin, end - begin));
    if (!folder.empty() && passes(folder)) {
      if (!kept.empty()) kept += L';';
      kept += folder;
    }
    begin = end + 1;
  }
  return kept;
}

std::wstring environment_with_search_path(const wchar_t* block,
                                          const std::function<std::wstring(std::wstring_view)>& filter) {
  std::wstring out;
  for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    // "=C:=C:\…" entries (the current folder of each drive) begin with '=' and are kept as they are.
    if (text.size() >= 5 && starts_with_ignoring_case(text, L"PATH=")) {
      out += text.substr(0, 5);
      out += filter(text.substr(5));
    } else {
      out += text;
    }
    out += L'\0';
  }
  if (out.empty()) out += L'\0';
  out += L'\0';
  return out;
}

bool search_folder_passes(const std::wstring& folder) {
  // A relative entry names a folder below whatever the program's current folder is then.
  const ClientPathKind kind = classify_client_path(folder).kind;
  if (kind != ClientPathKind::drive && kind != ClientPathKind::volume) return false;
  const Result<std::wstring> name = client_name_to_open(folder);
  if (!name) return false;
  const Result<OwnedHandle> handle = open_walking_links(*name, true);
  if (!handle) return false;
  const Result<std::optional<LocationFault>> fault = find_folder_fault(handle->get());
  return fault && !fault->has_value();
}

}  // namespace qh::os
