// Who besides the trusted accounts could change what a verified program runs from, and who may
// read a refused file: the decisions over security descriptors as Windows and Wine report them.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/trust_win.hpp"
#include "sddl_win.hpp"

namespace qh::os {
namespace {

// A case's verdict: none where `expected` is null, else one that begins with `expected`.
void expect_fault(const std::optional<std::string>& fault, const char* expected, const char* name) {
  if (expected == nullptr) {
    EXPECT_FALSE(fault) << name << ": " << fault.value_or("");
  } else {
    ASSERT_TRUE(fault) << name;
    EXPECT_EQ(fault->rfind(expected, 0), 0u) << name << ": " << *fault;
  }
}

class Sid {
 public:
  explicit Sid(const wchar_t* text) { ::ConvertStringSidToSidW(text, &sid_); }
  ~Sid() { ::LocalFree(sid_); }
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  PSID get() const { return sid_; }

 private:
  PSID sid_ = nullptr;
};

#define TI L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
#define ALICE L"S-1-5-21-1004336348-1177238915-682003330-1001"
#define SERVICE L"S-1-5-80-3232712927-1625117661-2590453128-1738570065-3637376297"  // a service's own SID
#define WINE_USER L"S-1-5-21-0-0-0-1000"

// Descriptors as they are found (owner, group and DACL; the SACL does not enter).
const std::wstring kProgramFiles =
    L"O:" TI L"G:" TI L"D:PAI(A;;FA;;;" TI L")(A;CIIO;GA;;;" TI
    L")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)"
    L"(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)(A;;0x1200a9;;;S-1-15-2-2)"
    L"(A;OICIIO;GXGR;;;S-1-15-2-2)";
// An installer's folder below Program Files and its program, with what they inherit.
const std::wstring kInstalledFolder =
    L"O:BAG:SYD:AI(A;OICIIOID;GA;;;CO)(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)"
    L"(A;OICIID;0x1200a9;;;AC)(A;OICIID;0x1200a9;;;S-1-15-2-2)";
const std::wstring kInstalledProgram =
    L"O:BAG:SYD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)(A;ID;0x1200a9;;;AC)(A;ID;0x1200a9;;;S-1-15-2-2)";
// C:\Users\alice, and a Downloads folder below it that she owns.
const std::wstring kProfile = L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" ALICE L")";
const std::wstring kDownloads = L"O:" ALICE L"G:" ALICE L"D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;FA;;;" ALICE L")";
// C:\ : users may create folders in it (AD), and get Modify on what they create (inherit-only).
const std::wstring kDriveRoot =
    L"O:" TI L"G:" TI L"D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)";
// C:\ProgramData, where users may add files and folders to every folder below (CI), and a
// program's folder below it, which inherits that.
const std::wstring kProgramData =
    L"O:SYG:SYD:P(A;OICIIO;GA;;;CO)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)";
const std::wstring kProgramDataFolder =
    L"O:BAG:SYD:AI(A;OICIIOID;GA;;;CO)(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)(A;CIID;0x116;;;BU)";
// A folder such as C:\Tools after someone gave Users Modify on it.
const std::wstring kUsersModify = L"O:BAG:SYD:AI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)";
const std::wstring kEveryoneFull = L"O:BAG:SYD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)";
const std::wstring kNullDacl = L"O:BAG:SYD:NO_ACCESS_CONTROL";
const std::wstring kNoDacl = L"O:BAG:SY";
const std::wstring kUserOwned = L"O:" ALICE L"G:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";
// Inherit-only rights for Users give them nothing over the folder itself, but every file and
// folder created in it carries them as its own: an installer's "subfolders and files only".
const std::wstring kInheritOnly = L"O:BAG:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;OICIIO;FA;;;BU)(A;;0x1200a9;;;BU)";
const std::wstring kFilesOnlyWrite = L"O:BAG:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)(A;OIIO;0x116;;;BU)";
const std::wstring kFoldersOnlyAdd = L"O:BAG:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)(A;CIIO;0x116;;;BU)";
const std::wstring kInheritedRead = L"O:BAG:SYD:(A;;FA;;;SY)(A;;0x1200a9;;;BU)(A;OICIIO;GRGX;;;BU)(A;OICINPIO;GR;;;AU)";
// CREATOR OWNER and OWNER RIGHTS stand for the owner (and, inherited, for the creator, whom the
// folder rule limits to trusted accounts); CREATOR GROUP becomes the creator's primary group.
const std::wstring kCreatorOwner = L"O:SYG:SYD:(A;;FA;;;SY)(A;OICIIO;FA;;;CO)(A;;FA;;;CO)(A;;FA;;;OW)(A;;0x1200a9;;;BU)";
const std::wstring kCreatorGroup = L"O:SYG:SYD:(A;;FA;;;SY)(A;OICIIO;FA;;;CO)(A;OICIIO;FA;;;CG)(A;;0x1200a9;;;BU)";
// Generic rights in an entry that applies to the object stand for the file rights they map to.
const std::wstring kGenericWrite = L"O:BAG:SYD:(A;;FA;;;SY)(A;;GW;;;BU)";
const std::wstring kGenericAll = L"O:BAG:SYD:(A;;FA;;;SY)(A;;GA;;;IU)";
const std::wstring kGenericRead = L"O:BAG:SYD:(A;;FA;;;SY)(A;;GRGX;;;WD)";
// A deny before the allow is not counted in the account's favour.
const std::wstring kDeniedThenAllowed = L"O:BAG:SYD:(D;;FA;;;BU)(A;;FA;;;SY)(A;;FA;;;BU)";
const std::wstring kWriteAttributesOnly = L"O:BAG:SYD:(A;;FA;;;SY)(A;;0x1200a9;;;BU)(A;;0x100;;;BU)";
const std::wstring kServiceOwned = L"O:" SERVICE L"G:SYD:(A;;FA;;;" SERVICE L")(A;;0x1200a9;;;BU)";
// What Wine reports for a file it maps from Linux: the owner is the process's own account, and
// the bits for others become an Everyone entry (0755, 0777, and /tmp, whose sticky bit is lost).
const std::wstring kWine0755 = L"O:" WINE_USER L"G:S-1-5-21-0-0-0-513D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" WINE_USER
                               L")(A;OICI;0x1200a9;;;WD)";
const std::wstring kWine0777 = L"O:" WINE_USER L"G:S-1-5-21-0-0-0-513D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" WINE_USER
                               L")(A;OICI;0x1301ff;;;WD)";

TEST(LocationTrust, DecidesFromTheDescriptorAndTheRole) {
  using R = LocationRole;
  struct Case {
    const char* name;
    std::wstring sddl;
    LocationRole role;
    const wchar_t* own_account;
    const char* fault;  // nullptr: passes; else the text the fault must hold
  };
  const Case cases[] = {
      {"Program Files as a folder above", kProgramFiles, R::folder_above, SERVICE, nullptr},
      {"Program Files (and System32, alike) as the program's folder", kProgramFiles, R::folder, L"S-1-5-18", nullptr},
      {"an installed program's folder", kInstalledFolder, R::folder, L"S-1-5-18", nullptr},
      {"an installed program", kInstalledProgram, R::file, L"S-1-5-18", nullptr},
      {"C:\\ as a folder above", kDriveRoot, R::folder_above, L"S-1-5-18", nullptr},
      {"C:\\ as the program's folder", kDriveRoot, R::folder, L"S-1-5-18",
       "other accounts can add folders to it (Authenticated Users (S-1-5-11))"},
      {"a user profile as a folder above", kProfile, R::folder_above, L"S-1-5-18",
       "other accounts can delete or rename it (S-1-5-21-1004336348-1177238915-682003330-1001)"},
      {"a user's Downloads folder", kDownloads, R::folder, L"S-1-5-18",
       "it is owned by S-1-5-21-1004336348-1177238915-682003330-1001, not by the system, the administrators or "
       "this service"},
      {"ProgramData as a folder above", kProgramData, R::folder_above, L"S-1-5-18", nullptr},
      {"a folder below ProgramData", kProgramDataFolder, R::folder, L"S-1-5-18",
       "other accounts can add files to it (Users (S-1-5-32-545))"},
      {"Users:(M) as the program's folder", kUsersModify, R::folder, L"S-1-5-18",
       "other accounts can add files to it (Users (S-1-5-32-545))"},
      {"Users:(M) as a folder above", kUsersModify, R::folder_above, L"S-1-5-18",
       "other accounts can delete or rename it (Users (S-1-5-32-545))"},
      {"Users:(M) on the program", kUsersModify, R::file, L"S-1-5-18",
       "other accounts can write it (Users (S-1-5-32-545))"},
      {"Everyone full control on the program", kEveryoneFull, R::file, L"S-1-5-18",
       "other accounts can write it (Everyone (S-1-1-0))"},
      {"Everyone full control above", kEveryoneFull, R::folder_above, L"S-1-5-18",
       "other accounts can delete or rename it (Everyone (S-1-1-0))"},
      {"a null DACL", kNullDacl, R::folder_above, L"S-1-5-18", "it has no access control list"},
      {"no DACL at all", kNoDacl, R::file, L"S-1-5-18", "it has no access control list"},
      {"a user as the program's owner", kUserOwned, R::file, L"S-1-5-18", "it is owned by S-1-5-21-"},
      {"a user as a folder's owner above", kUserOwned, R::folder_above, L"S-1-5-18", "it is owned by S-1-5-21-"},
      {"inherit-only full control for Users", kInheritOnly, R::folder, L"S-1-5-18",
       "every file created in it lets other accounts write it (Users (S-1-5-32-545))"},
      {"write for Users on files only", kFilesOnlyWrite, R::folder, L"S-1-5-18",
       "every file created in it lets other accounts write it (Users (S-1-5-32-545))"},
      {"add files for Users on subfolders only", kFoldersOnlyAdd, R::folder, L"S-1-5-18",
       "every folder created in it lets other accounts add files to it (Users (S-1-5-32-545))"},
      {"inherited read and execute", kInheritedRead, R::folder, L"S-1-5-18", nullptr},
      {"inherit-only rights above", kInheritOnly, R::folder_above, L"S-1-5-18", nullptr},
      {"inherit-only rights on the program", kFilesOnlyWrite, R::file, L"S-1-5-18", nullptr},
      {"CREATOR OWNER and OWNER RIGHTS", kCreatorOwner, R::folder, L"S-1-5-18", nullptr},
      {"CREATOR GROUP, inherited", kCreatorGroup, R::folder, L"S-1-5-18",
       "every file created in it lets other accounts write it (CREATOR GROUP (S-1-3-1))"},
      {"generic write for Users", kGenericWrite, R::file, L"S-1-5-18",
       "other accounts can write it (Users (S-1-5-32-545))"},
      {"generic all for INTERACTIVE above", kGenericAll, R::folder_above, L"S-1-5-18",
       "other accounts can delete or rename it (INTERACTIVE (S-1-5-4))"},
      {"generic read and execute for Everyone", kGenericRead, R::file, L"S-1-5-18", nullptr},
      {"a deny before the same allow", kDeniedThenAllowed, R::file, L"S-1-5-18",
       "other accounts can write it (Users"},
      {"write attributes on the program", kWriteAttributesOnly, R::file, L"S-1-5-18",
       "other accounts can change its attributes (Users"},
      {"write attributes on a folder above", kWriteAttributesOnly, R::folder_above, L"S-1-5-18", nullptr},
      {"the service's own account", kServiceOwned, R::file, SERVICE, nullptr},
      {"another service's account", kServiceOwned, R::file, L"S-1-5-18", "it is owned by S-1-5-80-"},
      {"Wine, 0755", kWine0755, R::folder, WINE_USER, nullptr},
      {"Wine, 0755, file", kWine0755, R::file, WINE_USER, nullptr},
      {"Wine, 0777 folder", kWine0777, R::folder, WINE_USER,
       "other accounts can add files to it (Everyone (S-1-1-0))"},
      {"Wine, /tmp above", kWine0777, R::folder_above, WINE_USER,
       "other accounts can delete or rename it (Everyone (S-1-1-0))"},
      {"Wine, seen by another account", kWine0755, R::file, L"S-1-5-18", "it is owned by S-1-5-21-0-0-0-1000"},
  };
  for (const Case& c : cases) {
    const Sddl descriptor(c.sddl);
    ASSERT_TRUE(descriptor.ok()) << c.name;
    const Sid own(c.own_account);
    const std::optional<std::string> fault = descriptor_fault(descriptor.get(), c.role, own.get());
    expect_fault(fault, c.fault, c.name);
  }
}

// The way from the program up to its volume's root, as find_location_fault reads it: the folder
// that holds the program's folder is judged as that folder is, since the program reaches its
// siblings through `..` (bin\..\lib); only the folders above it may let users create folders.
TEST(LocationTrust, JudgesTheWayFromTheProgramUpToTheRoot) {
  struct Case {
    const char* name;
    std::vector<std::wstring> way;  // the program, its folder, ..., the drive root
    const char* object;             // nullptr: passes; else the object at fault
    const char* fault;              // and the text its fault begins with
  };
  const Case cases[] = {
      {"C:\\Program Files\\VENDOR\\program.exe", {kInstalledProgram, kInstalledFolder, kProgramFiles, kDriveRoot},
       nullptr, nullptr},
      {"C:\\Program Files\\VENDOR\\bin\\program.exe",
       {kInstalledProgram, kInstalledFolder, kInstalledFolder, kProgramFiles, kDriveRoot}, nullptr, nullptr},
      {"C:\\Tools\\bin\\program.exe, C:\\Tools made by an administrator",
       {kInstalledProgram, kInstalledFolder, kInstalledFolder, kDriveRoot}, nullptr, nullptr},
      {"C:\\bin\\program.exe: users may create C:\\lib", {kInstalledProgram, kInstalledFolder, kDriveRoot}, "step 2",
       "other accounts can add folders to it (Authenticated Users (S-1-5-11))"},
      {"C:\\Program Files\\program.exe", {kInstalledProgram, kProgramFiles, kDriveRoot}, "step 2",
       "other accounts can add folders to it (Authenticated Users (S-1-5-11))"},
      {"C:\\program.exe", {kInstalledProgram, kDriveRoot}, "step 1",
       "other accounts can add folders to it (Authenticated Users (S-1-5-11))"},
      {"the lowest fault is named", {kUsersModify, kUsersModify, kInstalledFolder, kDriveRoot}, "step 0",
       "other accounts can write it (Users"},
      {"a folder that holds the program's folder, with Users' inherit-only rights",
       {kInstalledProgram, kInstalledFolder, kInheritOnly, kProgramFiles, kDriveRoot}, "step 2",
       "every file created in it lets other accounts write it (Users"},
      {"the same three levels up", {kInstalledProgram, kInstalledFolder, kInstalledFolder, kInheritOnly, kDriveRoot},
       nullptr, nullptr},
      {"a folder below ProgramData", {kInstalledProgram, kProgramDataFolder, kProgramData, kDriveRoot}, "step 1",
       "other accounts can add files to it (Users"},
      {"Wine, a build tree below Z:\\", {kWine0755, kWine0755, kWine0755, kWine0755, kWine0755}, nullptr, nullptr},
      {"Wine, a folder below /tmp", {kWine0755, kWine0755, kWine0777, kWine0755}, "step 2",
       "other accounts can add files to it (Everyone"},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<Sddl>> descriptors;
    std::vector<LocationStep> steps;
    for (const std::wstring& sddl : c.way) {
      descriptors.push_back(std::make_unique<Sddl>(sddl));
      ASSERT_TRUE(descriptors.back()->ok()) << c.name;
      steps.push_back({"step " + std::to_string(steps.size()), descriptors.back()->get()});
    }
    const Sid own(c.way.front() == kWine0755 ? WINE_USER : L"S-1-5-18");
    const std::optional<LocationFault> fault = way_fault(steps, own.get());
    if (c.object == nullptr) {
      EXPECT_FALSE(fault) << c.name << ": " << (fault ? fault->object + ": " + fault->problem : "");
    } else {
      ASSERT_TRUE(fault) << c.name;
      EXPECT_EQ(fault->object, c.object) << c.name;
      EXPECT_EQ(fault->problem.rfind(c.fault, 0), 0u) << c.name << ": " << fault->problem;
    }
  }
}

// An object entry keeps its account after the GUIDs it holds. Wine neither converts object
// entries from SDDL nor adds them with AddAccessAllowedObjectAce: the entry is laid out by hand.
TEST(LocationTrust, FindsTheAccountOfAnObjectEntry) {
  const Sid system(L"S-1-5-18");
  const Sid everyone(L"S-1-1-0");
  const Sid administrators(L"S-1-5-32-544");
  alignas(DWORD) unsigned char entry[64] = {};
  auto* ace = reinterpret_cast<ACCESS_ALLOWED_OBJECT_ACE*>(entry);
  const GUID object_type = {0xbf967aba, 0x0de6, 0x11d0, {0xa2, 0x85, 0x00, 0xaa, 0x00, 0x30, 0x49, 0xe2}};
  ace->Header.AceType = ACCESS_ALLOWED_OBJECT_ACE_TYPE;
  ace->Mask = FILE_GENERIC_WRITE;
  ace->Flags = ACE_OBJECT_TYPE_PRESENT;
  ace->ObjectType = object_type;
  // With only the object type present, the SID takes the place of the inherited object type.
  auto* sid_at = reinterpret_cast<unsigned char*>(&ace->InheritedObjectType);
  ASSERT_TRUE(::CopySid(::GetLengthSid(everyone.get()), sid_at, everyone.get()));
  ace->Header.AceSize = static_cast<WORD>(sid_at - entry + ::GetLengthSid(everyone.get()));

  alignas(DWORD) unsigned char acl_buffer[256];
  auto* acl = reinterpret_cast<PACL>(acl_buffer);
  ASSERT_TRUE(::InitializeAcl(acl, sizeof acl_buffer, ACL_REVISION_DS));
  ASSERT_TRUE(::AddAccessAllowedAce(acl, ACL_REVISION_DS, FILE_ALL_ACCESS, system.get()));
  ASSERT_TRUE(::AddAce(acl, ACL_REVISION_DS, MAXDWORD, entry, ace->Header.AceSize));
  SECURITY_DESCRIPTOR descriptor;
  ASSERT_TRUE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorOwner(&descriptor, administrators.get(), FALSE));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
  EXPECT_EQ(descriptor_fault(&descriptor, LocationRole::file, system.get()).value_or("passes"),
            "other accounts can write it (Everyone (S-1-1-0))");
}

// What a volume says of itself, as Windows reports its volumes (MS-FSCC FileFsDeviceInformation,
// STORAGE_BUS_TYPE) and as Wine reports the drives it maps from Unix folders.
TEST(VolumeTrust, RefusesVolumesAnotherAccountCanBringSwapOrMount) {
  constexpr unsigned long kDisk = 0x07, kDiskFileSystem = 0x08, kCdRom = 0x02, kDvd = 0x33, kVirtualDisk = 0x24,
                          kNetworkFileSystem = 0x14;
  constexpr unsigned long kMounted = 0x20;  // FILE_DEVICE_IS_MOUNTED, on every mounted volume
  constexpr unsigned long kSata = 0x0b, kNvme = 0x11, kScsi = 0x01, kSas = 0x0a, kRaid = 0x08, kSpaces = 0x10,
                          kUsb = 0x07, kSd = 0x0c, kMmc = 0x0d, k1394 = 0x04, kAtapi = 0x02, kVirtual = 0x0e,
                          kFileBacked = 0x0f, kUnknown = 0x00;
  const std::optional<unsigned long> kNotTold;
  struct Case {
    const char* name;
    VolumeFacts volume;
    const char* fault;  // nullptr: passes; else the text the fault begins with
  };
  const Case cases[] = {
      {"an NTFS volume on a SATA disk", {kDisk, kMounted, kSata, L"NTFS"}, nullptr},
      {"an NTFS volume on an NVMe disk", {kDisk, kMounted, kNvme, L"NTFS"}, nullptr},
      {"ReFS on a SAS array", {kDisk, kMounted, kSas, L"ReFS"}, nullptr},
      {"a hardware RAID volume", {kDisk, kMounted, kRaid, L"NTFS"}, nullptr},
      {"a Storage Spaces volume", {kDisk, kMounted, kSpaces, L"ReFS"}, nullptr},
      {"a virtual machine's SCSI disk", {kDisk, kMounted | 0x100, kScsi, L"NTFS"}, nullptr},
      {"Wine's C: and Z: drives", {kDiskFileSystem, kMounted, kScsi, L"NTFS"}, nullptr},
      {"a USB stick", {kDisk, kMounted | 0x1, kUsb, L"FAT32"}, "it lies on removable media"},
      {"a USB disk that reports fixed media", {kDisk, kMounted, kUsb, L"NTFS"}, "it lies on a USB disk"},
      {"an SD card in a card reader", {kDisk, kMounted, kSd, L"exFAT"}, "it lies on a memory card"},
      {"an MMC card", {kDisk, kMounted, kMmc, L"FAT32"}, "it lies on a memory card"},
      {"a FireWire disk", {kDisk, kMounted, k1394, L"NTFS"}, "it lies on an IEEE 1394 (FireWire) disk"},
      {"a floppy disk", {kDisk, kMounted | 0x4, kNotTold, L"FAT"}, "it lies on removable media"},
      {"a VHDX a user attached", {kDisk, kMounted, kFileBacked, L"NTFS"}, "it lies on a virtual disk backed by a file"},
      {"an image driver's virtual bus", {kDisk, kMounted, kVirtual, L"NTFS"}, "it lies on a disk of a virtual storage bus"},
      {"an ATAPI drive", {kDisk, kMounted, kAtapi, L"NTFS"}, "it lies on an ATAPI drive"},
      {"a bus of unknown kind", {kDisk, kMounted, kUnknown, L"NTFS"}, "it lies on a disk of an unknown bus (bus type 0)"},
      {"a bus newer than this build", {kDisk, kMounted, 0x15, L"NTFS"}, "it lies on a disk of an unknown bus (bus type 21)"},
      {"a volume that does not tell its bus", {kDisk, kMounted, kNotTold, L"NTFS"},
       "its volume does not say which bus its disk is on"},
      {"a user-space file system (or a Unix mount Wine has no drive for)", {kDiskFileSystem, kMounted, kNotTold, L""},
       "its volume does not name its file system"},
      {"a CD or DVD", {kCdRom, kMounted | 0x1 | 0x2, kAtapi, L"CDFS"}, "it lies on removable media"},
      {"an ISO image a user mounted", {kCdRom, kMounted | 0x2, kFileBacked, L"UDF"},
       "it lies on a read-only or write-once device"},
      {"an optical drive that reports nothing else", {kCdRom, kMounted, kSata, L"NTFS"}, "it lies on an optical disc"},
      {"a DVD drive", {kDvd, kMounted, kSata, L"NTFS"}, "it lies on an optical disc"},
      {"a UDF volume on a disk", {kDisk, kMounted, kSata, L"UDF"}, "it lies on an optical disc or a disc image"},
      {"Wine's CD-ROM drive", {kDiskFileSystem, kMounted, kScsi, L"CDFS"}, "it lies on an optical disc or a disc image"},
      {"a write-once disc", {kDisk, kMounted | 0x8, kSata, L"UDF"}, "it lies on a read-only or write-once device"},
      {"a RAM disk or other virtual volume", {kDisk, kMounted | 0x40, kScsi, L"NTFS"}, "it lies on a virtual volume"},
      {"a virtual disk device", {kVirtualDisk, kMounted, kNotTold, L"NTFS"}, "it lies on a device of type 0x24"},
      {"a share", {kNetworkFileSystem, 0x10, kNotTold, L"NTFS"}, "it lies on another machine's volume"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> fault = volume_fault(c.volume);
    expect_fault(fault, c.fault, c.name);
  }
}

// The facts are read from a real file's handle: this test program's own, on the disk the tests
// run from (under Wine, a drive Wine maps from a Unix folder), which no rule may refuse.
TEST(VolumeTrust, ReadsTheFactsOfTheVolumeAFileLiesOn) {
  wchar_t self[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  const HANDLE file = ::CreateFileW(self, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const Result<VolumeFacts> volume = read_volume_facts(file);
  ::CloseHandle(file);
  ASSERT_TRUE(volume) << volume.error().code;
  EXPECT_TRUE(volume->bus_type.has_value());
  EXPECT_FALSE(volume->file_system.empty());
  EXPECT_EQ(volume_fault(*volume).value_or("passes"), "passes")
      << "device type " << volume->device_type << ", characteristics " << volume->characteristics << ", bus "
      << volume->bus_type.value_or(~0ul);
}

TEST(ReadableByEveryAccount, NeedsReadForAllLocalAccountsNotDeniedFirst) {
  struct Case {
    const char* name;
    std::wstring sddl;
    bool readable;
  };
  const Case cases[] = {
      {"an installed program (Users read)", kInstalledProgram, true},
      {"Wine, 0644", L"O:" WINE_USER L"G:SYD:(A;;FA;;;SY)(A;;FA;;;" WINE_USER L")(A;;0x1200a9;;;WD)", true},
      {"Wine, 0600", L"O:" WINE_USER L"G:SYD:(A;;FA;;;SY)(A;;FA;;;" WINE_USER L")", false},
      {"Authenticated Users read", L"O:BAG:SYD:(A;;FA;;;SY)(A;;FR;;;AU)", true},
      {"a file in a profile", L"O:" ALICE L"G:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" ALICE L")", false},
      {"generic read for Users", L"O:BAG:SYD:(A;;GR;;;BU)", true},
      {"generic all for Everyone", L"O:BAG:SYD:(A;;GA;;;WD)", true},
      {"execute only for Users", L"O:BAG:SYD:(A;;FA;;;SY)(A;;FX;;;BU)", false},
      {"read for Guests only", L"O:BAG:SYD:(A;;FA;;;SY)(A;;FR;;;BG)", false},
      {"read for INTERACTIVE only", L"O:BAG:SYD:(A;;FA;;;SY)(A;;FR;;;IU)", false},
      {"a deny of reading first", L"O:BAG:SYD:(D;;FR;;;" ALICE L")(A;;FR;;;WD)", false},
      {"a deny of reading after the grant", L"O:BAG:SYD:(A;;FR;;;WD)(D;;FR;;;" ALICE L")", true},
      {"a deny of writing first", L"O:BAG:SYD:(D;;FW;;;BU)(A;;FR;;;BU)", true},
      {"a generic deny first", L"O:BAG:SYD:(D;;GA;;;BG)(A;;FR;;;BU)", false},
      {"inherit-only read", L"O:BAG:SYD:(A;;FA;;;SY)(A;OICIIO;GR;;;BU)", false},
      {"a null DACL", kNullDacl, true},
      {"an empty DACL", L"O:BAG:SYD:", false},
  };
  for (const Case& c : cases) {
    const Sddl descriptor(c.sddl);
    ASSERT_TRUE(descriptor.ok()) << c.name;
    EXPECT_EQ(descriptor_readable_by_every_account(descriptor.get()), c.readable) << c.name;
  }
}

}  // namespace
}  // namespace qh::os
