// How a client's path is judged before anything is opened (Windows only).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "os/result.hpp"

namespace qh::os {

// What a client's path names, decided from its text alone. Only names on local drives are ever
// opened: opening a network name makes the machine's account authenticate to the host it names
// (SMB and WebDAV answer before any check after the open could refuse), and a device name reaches
// a device, not a file.
enum class ClientPathKind {
  drive,          // X:\… or \\?\X:\…: opened once the drive is known to be local
  volume,         // \\?\Volume{…}\…: likewise
  relative,       // relative, drive-relative (X:…) or rooted (\…): made absolute, then judged again
  empty,          // names nothing
  network,        // \\host\share…, \\?\UNC\…, WebDAV's \\host@SSL\… and \\host@80\…
  device,         // \\.\… (\\.\C:, \\.\PhysicalDrive0 …), other \\?\ names, \??\ (NT namespace), GLOBALROOT
  reserved_name,  // a folder or file named CON, NUL, COM1, LPT¹ … (with any extension, in any folder)
};

struct ClientPath {
  ClientPathKind kind;
  std::wstring root;  // for drive and volume: the root whose drive type decides ("C:\", "\\?\Volume{…}\")
};

ClientPath classify_client_path(std::wstring_view path);

// Whether files on a drive of this GetDriveTypeW type may be opened: fixed, removable, optical
// and RAM disks; not network drives, nor drives whose type is unknown or that have no root.
bool drive_type_is_local(UINT drive_type);

// The name CreateFileW is given for a client's path, or the reason it is refused without any
// open: ERROR_NETWORK_ACCESS_DENIED for network names and network drives, ERROR_BAD_PATHNAME for
// device and NT-namespace names, ERROR_INVALID_NAME for reserved device names, ERROR_PATH_NOT_FOUND
// for the empty name and drives without a root, ERROR_NOT_SUPPORTED for drives of unknown type.
Result<std::wstring> client_name_to_open(const std::wstring& path);

// FILE_FS_DEVICE_INFORMATION of the volume a handle lies on (NtQueryVolumeInformationFile).
struct DeviceInformation {
  ULONG device_type;
  ULONG characteristics;
};
Result<DeviceInformation> query_device_information(HANDLE file);

// The verified file's own name as the volume knows it, read from the open handle: every junction,
// symbolic link and mount point the client's path went through is resolved, and in the
// volume-GUID form (\\?\Volume{…}\…) no drive letter is left either.
// VOLUME_NAME_DOS gives the \\?\C:\… form. Fails when the file was renamed meanwhile.
Result<std::wstring> final_path(HANDLE file, DWORD form);

}  // namespace qh::os
