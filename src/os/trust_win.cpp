#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <cstddef>
#include <cstdio>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "os/error.hpp"
#include "os/file_win.hpp"
#include "os/sid_win.hpp"
#include "os/trust.hpp"
#include "os/trust_win.hpp"
#include "os/wide_win.hpp"

namespace qh::os {
namespace {

SidBytes sid_from_string(const wchar_t* text) {
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidW(text, &sid)) return {};
  const auto* first = static_cast<const unsigned char*>(sid);
  SidBytes bytes(first, first + ::GetLengthSid(sid));
  ::LocalFree(sid);
  return bytes;
}

bool same_sid(PSID sid, const SidBytes& other) {
  return !other.empty() && ::EqualSid(sid, const_cast<unsigned char*>(other.data())) != FALSE;
}

std::string sid_text(PSID sid) {
  const Result<std::wstring> text = sid_string(sid);
  if (!text) return "an account";
  return wide_to_utf8(*text).value_or("an account");
}

// The accounts that may change what the service runs: the system's own and its administrators,
// who could replace the service itself anyway.
const std::vector<SidBytes>& system_accounts() {
  static const std::vector<SidBytes> accounts = {
      sid_from_string(L"S-1-5-18"),      // SYSTEM
      sid_from_string(L"S-1-5-32-544"),  // Administrators
      sid_from_string(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"),  // TrustedInstaller
  };
  return accounts;
}

bool trusted_account(PSID sid, PSID own_account) {
  if (own_account != nullptr && ::EqualSid(sid, own_account)) return true;
  for (const SidBytes& account : system_accounts()) {
    if (same_sid(sid, account)) return true;
  }
  return false;
}

// CREATOR OWNER and OWNER RIGHTS stand for the object's owner, which is checked to be trusted
// before any entry is looked at; in an entry that a folder's children inherit, CREATOR OWNER
// becomes the account that creates the child, and in the folders whose inheritable entries are
// judged only trusted accounts may create anything. CREATOR GROUP is not among them: inherited,
// it becomes the new object's group (MS-DTYP 2.5.3.4, ComputeACL), by default the creator's
// primary group, which holds other accounts.
bool stands_for_owner(PSID sid) {
  static const SidBytes creator_owner = sid_from_string(L"S-1-3-0");
  static const SidBytes owner_rights = sid_from_string(L"S-1-3-4");
  return same_sid(sid, creator_owner) || same_sid(sid, owner_rights);
}

// An account as a refusal names it: the common groups by name, any other by its SID. Matched by
// the SID's string form, which is canonical (one text for each SID).
std::string account_name(PSID sid) {
  struct Known {
    const char* sid;
    const char* name;
  };
  static const Known known[] = {
      {"S-1-1-0", "Everyone"},        {"S-1-5-11", "Authenticated Users"}, {"S-1-5-32-545", "Users"},
      {"S-1-5-32-546", "Guests"},     {"S-1-5-4", "INTERACTIVE"},          {"S-1-5-32-547", "Power Users"},
      {"S-1-5-7", "ANONYMOUS LOGON"}, {"S-1-3-1", "CREATOR GROUP"},        {"S-1-5-113", "Local account"},
  };
  const std::string text = sid_text(sid);
  for (const Known& k : known) {
    if (text == k.sid) return std::string(k.name) + " (" + text + ")";
  }
  return text;
}

// One DACL entry as the checks need it: whether it allows or denies, the rights with the generic
// ones mapped to the file rights they stand for, its account, and its inheritance flags (an entry
// marked inherit-only does not apply to the object itself, only to what is created in it later).
struct Entry {
  enum Kind { allow, deny, not_understood } kind;
  ACCESS_MASK rights;
  PSID sid;
  BYTE flags;  // ACE_HEADER.AceFlags
  bool applies_to_object() const { return (flags & INHERIT_ONLY_ACE) == 0; }
};

Entry entry_at(PACL dacl, DWORD index) {
  void* raw = nullptr;
  if (!::GetAce(dacl, index, &raw)) return Entry{Entry::not_understood, 0, nullptr, 0};
  const auto* header = static_cast<const ACE_HEADER*>(raw);
  Entry entry{Entry::not_understood, 0, nullptr, header->AceFlags};
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE: {
      // The same layout for all four: header, mask, SID.
      const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
      entry.rights = ace->Mask;
      entry.sid = const_cast<DWORD*>(&ace->SidStart);
      break;
    }
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE: {
      // The SID follows the GUIDs that the flags say are present.
      const auto* ace = static_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(raw);
      const auto* at = reinterpret_cast<const unsigned char*>(&ace->ObjectType);
      if ((ace->Flags & ACE_OBJECT_TYPE_PRESENT) != 0) at += sizeof(GUID);
      if ((ace->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) != 0) at += sizeof(GUID);
      entry.rights = ace->Mask;
      entry.sid = const_cast<unsigned char*>(at);
      break;
    }
    default:
      return entry;  // not_understood
  }
  const bool denies = header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
                      header->AceType == ACCESS_DENIED_OBJECT_ACE_TYPE ||
                      header->AceType == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
  entry.kind = denies ? Entry::deny : Entry::allow;
  if (!::IsValidSid(entry.sid)) entry.kind = Entry::not_understood;
  GENERIC_MAPPING file_mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  ::MapGenericMask(&entry.rights, &file_mapping);
  return entry;
}

// The rights no untrusted account may hold, by role, each with what holding it lets that account
// do. For the file and its folder: everything that changes content, adds entries, removes or
// renames, or changes who may do so. Writing attributes is among them: it is what setting a
// reparse point asks for besides writing data (MS-FSA, FSCTL_SET_REPARSE_POINT), and it and
// writing extended attributes are part of what "write" grants. For the folders above, what can
// replace or move the folder below or take over the folder: a drive root that lets users create
// folders of their own (as C:\ does) passes as long as it holds neither the program's folder nor
// the folder that holds that one (see way_fault).
struct Right {
  ACCESS_MASK bit;
  const char* what;
};

const Right kFileRights[] = {
    {FILE_WRITE_DATA, "write it"},
    {FILE_APPEND_DATA, "append to it"},
    {DELETE, "delete or rename it"},
    {WRITE_DAC, "change its permissions"},
    {WRITE_OWNER, "take ownership of it"},
    {FILE_WRITE_ATTRIBUTES, "change its attributes"},
    {FILE_WRITE_EA, "change its extended attributes"},
};
const Right kProgramFolderRights[] = {
    {FILE_ADD_FILE, "add files to it"},
    {FILE_ADD_SUBDIRECTORY, "add folders to it"},
    {DELETE, "delete or rename it"},
    {FILE_DELETE_CHILD, "delete or rename what it holds"},
    {WRITE_DAC, "change its permissions"},
    {WRITE_OWNER, "take ownership of it"},
    {FILE_WRITE_ATTRIBUTES, "change its attributes"},
    {FILE_WRITE_EA, "change its extended attributes"},
};
const Right kFolderAboveRights[] = {
    {DELETE, "delete or rename it"},
    {FILE_DELETE_CHILD, "delete or rename what it holds"},
    {WRITE_DAC, "change its permissions"},
    {WRITE_OWNER, "take ownership of it"},
};

template <std::size_t N>
const char* forbidden_right(ACCESS_MASK rights, const Right (&table)[N]) {
  for (const Right& r : table) {
    if ((rights & r.bit) != 0) return r.what;
  }
  return nullptr;
}

const char* forbidden_right(ACCESS_MASK rights, LocationRole role) {
  switch (role) {
    case LocationRole::file:
      return forbidden_right(rights, kFileRights);
    case LocationRole::folder:
      return forbidden_right(rights, kProgramFolderRights);
    case LocationRole::folder_above:
      return forbidden_right(rights, kFolderAboveRights);
  }
  return "change it";
}

// A descriptor read from an open handle, freed with LocalFree.
class Descriptor {
 public:
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }
  PSECURITY_DESCRIPTOR* out() { return &descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

Result<void> read_descriptor(HANDLE object, SECURITY_INFORMATION what, Descriptor& descriptor) {
  const DWORD status =
      ::GetSecurityInfo(object, SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr, descriptor.out());
  if (status != ERROR_SUCCESS) return Error{static_cast<int>(status)};
  return {};
}

// How long the volume's root is in a final path: \\?\X:\ or \\?\Volume{…}\ (a volume without a
// drive letter). 0 for anything else.
std::size_t root_length(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\", 0) != 0) return 0;
  if (path.size() >= 7 && path[5] == L':' && path[6] == L'\\') return 7;
  if (path.rfind(L"\\\\?\\Volume{", 0) == 0) {
    const std::size_t end = path.find(L"}\\");
    if (end != std::wstring::npos) return end + 2;
  }
  return 0;
}

// A final path as a refusal names it: the drive form without its \\?\ prefix.
std::string shown_name(const std::wstring& path) {
  std::wstring_view shown = path;
  if (path.size() >= 7 && path[5] == L':' && path.rfind(L"\\\\?\\", 0) == 0) shown.remove_prefix(4);
  return wide_to_utf8(shown).value_or("(a name that is not Unicode)");
}

// The first fault on a way read from an object up to its volume's root: steps[i] takes the role
// leading[i], and every step past those the folder_above role.
std::optional<LocationFault> first_fault(const std::vector<LocationStep>& steps, PSID own_account,
                                         std::initializer_list<LocationRole> leading) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const LocationRole role = i < leading.size() ? leading.begin()[i] : LocationRole::folder_above;
    if (auto problem = descriptor_fault(steps[i].descriptor, role, own_account)) {
      return LocationFault{steps[i].name, std::move(*problem)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> descriptor_fault(PSECURITY_DESCRIPTOR descriptor, LocationRole role, PSID own_account) {
  PSID owner = nullptr;
  BOOL owner_defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(descriptor, &owner, &owner_defaulted) || owner == nullptr) {
    return std::string("it has no owner");
  }
  // The owner may always change the permissions, whatever they say.
  if (!trusted_account(owner, own_account)) {
    return "it is owned by " + account_name(owner) + ", not by the system, the administrators or this service";
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || dacl == nullptr) {
    return std::string("it has no access control list, so every account can change it");
  }
  ACL_SIZE_INFORMATION size{};
  if (!::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) {
    return std::string("its access control list cannot be read");
  }
  // Deny entries are not counted in the accounts' favour: the rights an untrusted account is
  // allowed anywhere in the list make the fault, whatever another entry denies it.
  // The program's folder passes its object-inherit entries to every file created in it (a DLL,
  // a .config or .manifest beside the program) and its container-inherit entries to every
  // folder created in it, as their own entries ("ACE Inheritance Rules": OBJECT_INHERIT_ACE
  // reaches child objects, CONTAINER_INHERIT_ACE child containers, and INHERIT_ONLY_ACE keeps
  // an entry off the folder itself). So a second pass judges these by the rule of what receives
  // them, after a first that looks at what other accounts may do to the object itself.
  for (const bool inherited : {false, true}) {
    if (inherited && role != LocationRole::folder) break;
    for (DWORD i = 0; i < size.AceCount; ++i) {
      const Entry entry = entry_at(dacl, i);
      const bool to_object = !inherited && entry.applies_to_object();
      const bool to_files = inherited && (entry.flags & OBJECT_INHERIT_ACE) != 0;
      const bool to_folders = inherited && (entry.flags & CONTAINER_INHERIT_ACE) != 0;
      if (!to_object && !to_files && !to_folders) continue;
      if (entry.kind == Entry::not_understood) {
        return std::string("its access control list has an entry of an unknown kind");
      }
      if (entry.kind == Entry::deny) continue;
      if (trusted_account(entry.sid, own_account) || stands_for_owner(entry.sid)) continue;
      const std::string who = " (" + account_name(entry.sid) + ")";
      if (to_object) {
        if (const char* what = forbidden_right(entry.rights, role)) return "other accounts can " + std::string(what) + who;
      }
      if (to_files) {
        if (const char* what = forbidden_right(entry.rights, LocationRole::file)) {
          return "every file created in it lets other accounts " + std::string(what) + who;
        }
      }
      if (to_folders) {
        if (const char* what = forbidden_right(entry.rights, LocationRole::folder)) {
          return "every folder created in it lets other accounts " + std::string(what) + who;
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<LocationFault> way_fault(const std::vector<LocationStep>& steps, PSID own_account) {
  return first_fault(steps, own_account, {LocationRole::file, LocationRole::folder, LocationRole::folder});
}

bool descriptor_readable_by_every_account(PSECURITY_DESCRIPTOR descriptor) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return false;
  if (!present || dacl == nullptr) return true;  // no DACL: every account may do everything
  ACL_SIZE_INFORMATION size{};
  if (!::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) return false;
  static const SidBytes every_account[] = {
      sid_from_string(L"S-1-1-0"),       // Everyone
      sid_from_string(L"S-1-5-11"),      // Authenticated Users
      sid_from_string(L"S-1-5-32-545"),  // Users
  };
  // Entries are looked at in order, as an access check does: a right granted by an earlier entry
  // is not taken back by a later deny. A deny of reading to anyone before the grant means that
  // not every account can read; an entry not understood ends the search the same way.
  for (DWORD i = 0; i < size.AceCount; ++i) {
    const Entry entry = entry_at(dacl, i);
    if (!entry.applies_to_object()) continue;
    if (entry.kind == Entry::not_understood) return false;
    if ((entry.rights & FILE_READ_DATA) == 0) continue;
    if (entry.kind == Entry::deny) return false;
    for (const SidBytes& group : every_account) {
      if (same_sid(entry.sid, group)) return true;
    }
  }
  return false;
}

std::optional<std::string> volume_fault(const VolumeFacts& volume) {
  // FILE_FS_DEVICE_INFORMATION's characteristics (MS-FSCC 2.5.10, FileFsDeviceInformation).
  // FILE_REMOVABLE_MEDIA marks media that can be taken out of their drive, not a removable
  // device: a USB disk that reports fixed media is caught by its bus below.
  constexpr unsigned long kRemovableMedia = 0x1;   // FILE_REMOVABLE_MEDIA
  constexpr unsigned long kReadOnlyDevice = 0x2;   // FILE_READ_ONLY_DEVICE
  constexpr unsigned long kFloppyDiskette = 0x4;   // FILE_FLOPPY_DISKETTE
  constexpr unsigned long kWriteOnceMedia = 0x8;   // FILE_WRITE_ONCE_MEDIA
  constexpr unsigned long kRemoteDevice = 0x10;    // FILE_REMOTE_DEVICE
  constexpr unsigned long kVirtualVolume = 0x40;   // FILE_VIRTUAL_VOLUME: not directly on storage media
  const unsigned long c = volume.characteristics;
  if ((c & kRemoteDevice) != 0) return std::string("it lies on another machine's volume");
  if ((c & (kRemovableMedia | kFloppyDiskette)) != 0) {
    return std::string("it lies on removable media, which another account can bring or swap");
  }
  if ((c & (kReadOnlyDevice | kWriteOnceMedia)) != 0) {
    return std::string("it lies on a read-only or write-once device, whose content was written elsewhere");
  }
  if ((c & kVirtualVolume) != 0) {
    return std::string("it lies on a virtual volume, which does not reside on a disk of this machine");
  }

  // A volume on a disk is FILE_DEVICE_DISK and one on an optical drive FILE_DEVICE_CD_ROM (the
  // two MS-FSCC allows). Wine answers FILE_DEVICE_DISK_FILE_SYSTEM for every file it maps from a
  // Unix folder, optical drives included: that type passes here too, and the file system's name
  // and the bus below decide, which a volume of this type must then tell.
  constexpr unsigned long kDisk = 0x07;            // FILE_DEVICE_DISK
  constexpr unsigned long kDiskFileSystem = 0x08;  // FILE_DEVICE_DISK_FILE_SYSTEM
  constexpr unsigned long kOpticalTypes[] = {
      0x02,  // FILE_DEVICE_CD_ROM (a mounted ISO image is one too)
      0x03,  // FILE_DEVICE_CD_ROM_FILE_SYSTEM
      0x33,  // FILE_DEVICE_DVD
  };
  constexpr const char* kOptical = "it lies on an optical disc or a disc image, which another account can bring or mount";
  for (const unsigned long type : kOpticalTypes) {
    if (volume.device_type == type) return std::string(kOptical);
  }
  if (volume.device_type != kDisk && volume.device_type != kDiskFileSystem) {
    char text[80];
    std::snprintf(text, sizeof text, "it lies on a device of type 0x%lx, which is not a disk", volume.device_type);
    return std::string(text);
  }

  // The file systems of optical discs and their images, whatever device holds them (CDFS is
  // ISO 9660; UDF is also what a DVD or Blu-ray image carries).
  if (volume.file_system.empty()) return std::string("its volume does not name its file system");
  if (::CompareStringOrdinal(volume.file_system.c_str(), -1, L"CDFS", -1, TRUE) == CSTR_EQUAL ||
      ::CompareStringOrdinal(volume.file_system.c_str(), -1, L"UDF", -1, TRUE) == CSTR_EQUAL) {
    return std::string(kOptical);
  }

  // STORAGE_BUS_TYPE (winioctl.h; by value, since older headers lack the newer names), as an
  // allow list: the buses of disks built into or cabled inside the machine, storage arrays and
  // the administrators' own pools. Refused: USB, SD, MMC and IEEE 1394, which any user plugs in;
  // ATAPI, the bus of optical and removable-media drives; BusTypeFileBackedVirtual, a file-backed
  // virtual storage bus (a VHD or VHDX file, which a standard user may attach); BusTypeVirtual, a
  // virtual storage bus, whose disks may be images as well; unknown and newer buses.
  if (!volume.bus_type) return std::string("its volume does not say which bus its disk is on");
  switch (*volume.bus_type) {
    case 0x01:  // BusTypeScsi
    case 0x03:  // BusTypeAta
    case 0x05:  // BusTypeSsa
    case 0x06:  // BusTypeFibre
    case 0x08:  // BusTypeRAID
    case 0x09:  // BusTypeiScsi
    case 0x0a:  // BusTypeSas
    case 0x0b:  // BusTypeSata
    case 0x10:  // BusTypeSpaces
    case 0x11:  // BusTypeNvme
    case 0x12:  // BusTypeSCM
    case 0x13:  // BusTypeUfs
    case 0x14:  // BusTypeNvmeof
      return std::nullopt;
    case 0x07:  // BusTypeUsb
      return std::string("it lies on a USB disk, which another account can bring or swap");
    case 0x04:  // BusType1394
      return std::string("it lies on an IEEE 1394 (FireWire) disk, which another account can bring or swap");
    case 0x0c:  // BusTypeSd
    case 0x0d:  // BusTypeMmc
      return std::string("it lies on a memory card (SD or MMC), which another account can bring or swap");
    case 0x02:  // BusTypeAtapi
      return std::string("it lies on an ATAPI drive (optical or removable media), which another account can bring "
                         "or swap");
    case 0x0f:  // BusTypeFileBackedVirtual
      return std::string("it lies on a virtual disk backed by a file (VHD or VHDX), which another account can mount");
    case 0x0e:  // BusTypeVirtual
      return std::string("it lies on a disk of a virtual storage bus, which may be an image another account mounted");
    default: {
      char text[80];
      std::snprintf(text, sizeof text, "it lies on a disk of an unknown bus (bus type %lu)", *volume.bus_type);
      return std::string(text);
    }
  }
}

namespace {

// The bus of the disk behind the volume that `file` lies on, or nullopt when the volume does not
// tell. The volume is the one of the file's own final path in its volume-GUID form, opened as a
// device with no access asked for, which is all IOCTL_STORAGE_QUERY_PROPERTY needs
// (FILE_ANY_ACCESS); it takes a handle to a partition, and its StorageDeviceProperty is the
// STORAGE_DEVICE_DESCRIPTOR of the storage device, whose BusType this is.
std::optional<unsigned long> volume_bus_type(HANDLE file) {
  const Result<std::wstring> path = final_path(file, VOLUME_NAME_GUID);
  if (!path || path->rfind(L"\\\\?\\Volume{", 0) != 0) return std::nullopt;
  const std::size_t end = path->find(L"}\\");
  if (end == std::wstring::npos) return std::nullopt;
  const std::wstring device = path->substr(0, end + 1);  // no trailing backslash: the volume, not its root
  const HANDLE volume = ::CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) return std::nullopt;
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  alignas(STORAGE_DEVICE_DESCRIPTOR) unsigned char buffer[1024] = {};
  DWORD got = 0;
  const BOOL asked =
      ::DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, buffer, sizeof buffer, &got, nullptr);
  ::CloseHandle(volume);
  const auto* descriptor = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(buffer);
  if (!asked || got < offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + sizeof descriptor->BusType) return std::nullopt;
  return static_cast<unsigned long>(descriptor->BusType);
}

}  // namespace

Result<VolumeFacts> read_volume_facts(HANDLE file) {
  const Result<DeviceInformation> device = query_device_information(file);
  if (!device) return device.error();
  VolumeFacts facts{device->device_type, device->characteristics, volume_bus_type(file), {}};
  wchar_t name[MAX_PATH + 1] = {};
  if (::GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1)) {
    facts.file_system = name;
  }
  return facts;
}

namespace {

// What both walks read: the object's volume, the object's own descriptor and those of the folders
// above it up to its volume's root, named by the object's final path.
struct Way {
  SidBytes own;                           // the service's own account
  std::wstring path;                      // the object's final path
  std::optional<LocationFault> volume;    // set when the volume itself is refused
  std::deque<Descriptor> descriptors;     // a deque: the steps point into elements that never move
  std::vector<LocationStep> steps;        // the object first, its volume's root last
};

Result<Way> read_way(HANDLE object) {
  Way way;
  // The service's own account: the user of its process token.
  Result<SidBytes> own = process_user_sid(::GetCurrentProcess());
  if (!own) return own.error();
  way.own = std::move(*own);

  // The folders are found from the object's own final path, and each is opened by itself. What
  // the path names cannot change meanwhile: no folder above a file that is open can be renamed or
  // replaced on Windows' file systems, and the object's handle stays open. The drive-letter form
  // names the objects as people know them (and is the one Wine opens); a volume without a drive
  // letter has only its volume-GUID form.
  Result<std::wstring> path = final_path(object, VOLUME_NAME_DOS);
  if (!path) path = final_path(object, VOLUME_NAME_GUID);
  if (!path) return path.error();
  way.path = std::move(*path);
  const std::size_t root = root_length(way.path);
  if (root == 0) return Error{ERROR_NOT_SUPPORTED};

  // The volume first: on one that another account brought, the owners and entries are whatever
  // its author wrote (SYSTEM and Administrators are the same SIDs on every machine).
  const Result<VolumeFacts> volume = read_volume_facts(object);
  if (!volume) return volume.error();
  if (auto problem = volume_fault(*volume)) {
    way.volume = LocationFault{shown_name(way.path), std::move(*problem)};
    return way;
  }

  constexpr SECURITY_INFORMATION kWhat = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  way.descriptors.emplace_back();
  if (const Result<void> read = read_descriptor(object, kWhat, way.descriptors.back()); !read) return read.error();
  way.steps.push_back({shown_name(way.path), way.descriptors.back().get()});
  std::wstring folder = way.path;
  while (folder.size() > root) {
    const std::size_t last = folder.find_last_of(L'\\');
    folder.resize(last < root ? root : last);
    // READ_CONTROL alone, sharing everything: nothing another program does is held up by it.
    const HANDLE handle = ::CreateFileW(folder.c_str(), READ_CONTROL,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    way.descriptors.emplace_back();
    const Result<void> read = read_descriptor(handle, kWhat, way.descriptors.back());
    ::CloseHandle(handle);
    if (!read) return read.error();
    way.steps.push_back({shown_name(folder), way.descriptors.back().get()});
  }
  return way;
}

}  // namespace

Result<std::optional<LocationFault>> find_location_fault(NativeHandle verified_file, std::string& checked_name) {
  Result<Way> way = read_way(verified_file);
  if (!way) return way.error();
  if (way->volume) return std::optional<LocationFault>(std::move(way->volume));
  checked_name = way->steps.front().name;
  return way_fault(way->steps, const_cast<unsigned char*>(way->own.data()));
}

Result<std::optional<LocationFault>> find_folder_fault(HANDLE folder_handle) {
  Result<Way> way = read_way(folder_handle);
  if (!way) return way.error();
  if (way->volume) return std::optional<LocationFault>(std::move(way->volume));
  // The folder itself by the rule of the program's folder, the folders above by theirs.
  return first_fault(way->steps, const_cast<unsigned char*>(way->own.data()), {LocationRole::folder});
}

Result<bool> readable_by_every_account(NativeHandle file) {
  Descriptor descriptor;
  if (const Result<void> read = read_descriptor(file, DACL_SECURITY_INFORMATION, descriptor); !read) {
    return read.error();
  }
  return descriptor_readable_by_every_account(descriptor.get());
}

}  // namespace qh::os
