// The decisions behind find_location_fault and readable_by_every_account, over one security
// descriptor each, apart from where the descriptor came from, and over what a volume says of
// itself (Windows only).
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "os/result.hpp"
#include "os/trust.hpp"

namespace qh::os {

// What is wrong with one object's descriptor, or nullopt when only trusted accounts (SYSTEM,
// Administrators, TrustedInstaller and `own_account`, the service's own) can change it as its
// role demands. `descriptor` must hold the owner and the DACL. For the folder role the entries
// that what is created in the folder inherits are judged as well: object-inherit entries by the
// file's rule, container-inherit entries by the folder's.
std::optional<std::string> descriptor_fault(PSECURITY_DESCRIPTOR descriptor, LocationRole role, PSID own_account);

// One object on the way from the verified file up to its volume's root.
struct LocationStep {
  std::string name;                 // as a refusal names it
  PSECURITY_DESCRIPTOR descriptor;  // its owner and DACL
};

// The first fault on the way, from the file (steps[0]) up to the volume's root (the last step).
// steps[1], the program's folder, and steps[2], the folder that holds it, take the folder role:
// the program reaches a sibling of its own folder through `..` (bin\..\lib). Every step above
// them takes the folder_above role.
std::optional<LocationFault> way_fault(const std::vector<LocationStep>& steps, PSID own_account);

// Whether the DACL lets every local account read the object's data: read granted to Users,
// Authenticated Users or Everyone, and no entry before that grant denies reading to anyone.
bool descriptor_readable_by_every_account(PSECURITY_DESCRIPTOR descriptor);

// What the volume that a file lies on says of itself, read through the file's own handle (a
// volume mounted at a folder of C: answers for itself, not as C:).
struct VolumeFacts {
  unsigned long device_type;              // FILE_FS_DEVICE_INFORMATION.DeviceType (FILE_DEVICE_*)
  unsigned long characteristics;          // FILE_FS_DEVICE_INFORMATION.Characteristics (FILE_REMOVABLE_MEDIA …)
  std::optional<unsigned long> bus_type;  // STORAGE_DEVICE_DESCRIPTOR.BusType of its disk; nullopt: not told
  std::wstring file_system;               // as GetVolumeInformationByHandleW names it ("NTFS", "UDF"); empty: not told
};

// What makes the volume one that another account can bring, swap or mount (removable media,
// optical discs and disc images, USB, SD, MMC and IEEE 1394 disks, virtual disks backed by a
// file), or nullopt for a disk of this machine.
std::optional<std::string> volume_fault(const VolumeFacts& volume);

// The facts of the volume that `file` lies on. Only the device query failing is an error; a
// volume that does not tell its bus or its file system is described as such.
Result<VolumeFacts> read_volume_facts(HANDLE file);

// Who besides the trusted accounts could add to a folder (as to the program's folder) or rename it
// or a folder above it (as the folders above the program), or whether it lies on a volume another
// account can bring (volume_fault): the rule for the folders a program finds DLLs in last,
// through PATH. nullopt: nobody else.
Result<std::optional<LocationFault>> find_folder_fault(HANDLE folder);

}  // namespace qh::os
