// A client's path is judged from its text before anything is opened: only names on local drives
// reach CreateFileW.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "os/file_win.hpp"
#include "os/wide_win.hpp"

namespace qh::os {
namespace {

std::string narrow(const std::wstring& wide) {
  return wide_to_utf8(wide).value_or("?");
}

const char* kind_name(ClientPathKind kind) {
  switch (kind) {
    case ClientPathKind::drive: return "drive";
    case ClientPathKind::volume: return "volume";
    case ClientPathKind::relative: return "relative";
    case ClientPathKind::empty: return "empty";
    case ClientPathKind::network: return "network";
    case ClientPathKind::device: return "device";
    case ClientPathKind::reserved_name: return "reserved name";
  }
  return "?";
}

#define VOLUME L"\\\\?\\Volume{0123abcd-89ab-cdef-0123-456789ABCDEF}\\"

TEST(ClientPath, IsJudgedFromItsTextAlone) {
  using K = ClientPathKind;
  struct Case {
    std::wstring path;
    ClientPathKind kind;
    std::wstring root;
  };
  const Case cases[] = {
      // Local names.
      {L"C:\\Program Files\\app\\app.exe", K::drive, L"C:\\"},
      {L"d:/tools/app.exe", K::drive, L"d:\\"},
      {L"\\\\?\\C:\\Program Files\\app\\app.exe", K::drive, L"C:\\"},
      {VOLUME L"app\\app.exe", K::volume, VOLUME},
      {L"app.exe", K::relative, L""},
      {L"sub\\app.exe", K::relative, L""},
      {L"..\\app.exe", K::relative, L""},
      {L"\\Program Files\\app.exe", K::relative, L""},  // the current drive's root
      {L"C:app.exe", K::relative, L""},                   // the current folder of drive C:
      {L"", K::empty, L""},
      // Network names: SMB, WebDAV, in every spelling.
      {L"\\\\host\\share\\app.exe", K::network, L""},
      {L"//host/share/app.exe", K::network, L""},
      {L"\\/host\\share\\app.exe", K::network, L""},
      {L"\\\\127.0.0.1\\c$\\app.exe", K::network, L""},
      {L"\\\\?\\UNC\\host\\share\\app.exe", K::network, L""},
      {L"\\\\?\\unc\\host\\share\\app.exe", K::network, L""},
      {L"\\\\host@80\\folder\\app.exe", K::network, L""},
      {L"\\\\host@SSL\\DavWWWRoot\\app.exe", K::network, L""},
      {L"\\\\host@SSL@8443\\folder\\app.exe", K::network, L""},
      // Devices, the NT namespace and the object manager's root.
      {L"\\\\.\\PhysicalDrive0", K::device, L""},
      {L"\\\\.\\C:", K::device, L""},
      {L"\\\\.\\C:\\Windows\\notepad.exe", K::device, L""},
      {L"//./C:", K::device, L""},
      {L"\\\\?\\C:", K::device, L""},  // the volume itself, not its root folder
      {L"\\\\?\\Volume{0123abcd-89ab-cdef-0123-456789ABCDEF}", K::device, L""},
      {L"\\\\?\\Volume{0123abcd-89ab-cdef-0123-456789ABCDEX}\\app.exe", K::device, L""},
      {L"\\\\?\\GLOBALROOT\\Device\\Mup\\host\\share\\app.exe", K::device, L""},
      {L"\\\\.\\GLOBALROOT\\Device\\HarddiskVolume1\\app.exe", K::device, L""},
      {L"\\??\\C:\\Program Files\\app\\app.exe", K::device, L""},
      {L"\\??\\UNC\\host\\share\\app.exe", K::device, L""},
      {L"\\\\.\\pipe\\name", K::device, L""},
      {L"\\\\?\\pipe\\name", K::device, L""},
      {L"\\\\.", K::device, L""},
      {L"\\\\?", K::device, L""},
      {L"1:\\app.exe", K::device, L""},
      // Reserved device names, in any folder, with any extension, in any case.
      {L"CON", K::reserved_name, L""},
      {L"con.txt", K::reserved_name, L""},
      {L"NUL", K::reserved_name, L""},
      {L"nul.tar.gz", K::reserved_name, L""},
      {L"PRN  ", K::reserved_name, L""},
      {L"AUX..", K::reserved_name, L""},
      {L"CON .txt", K::reserved_name, L""},
      {L"CON:", K::reserved_name, L""},
      {L"COM1", K::reserved_name, L""},
      {L"C:\\dir\\COM9.exe", K::reserved_name, L""},
      {L"LPT1", K::reserved_name, L""},
      {L"lpt0.log", K::reserved_name, L""},
      {L"COM\u00B9", K::reserved_name, L""},
      {L"C:\\dir\\LPT\u00B3.exe", K::reserved_name, L""},
      {L"COM\u00B2.txt", K::reserved_name, L""},
      {L"CONIN$", K::reserved_name, L""},
      {L"conout$", K::reserved_name, L""},
      {L"C:\\x\\AUX\\app.exe", K::reserved_name, L""},
      {L"sub/CON/app.exe", K::reserved_name, L""},
      {L"\\\\?\\C:\\x\\NUL", K::reserved_name, L""},
      {VOLUME L"x\\CON", K::reserved_name, L""},
      // Names that only resemble them.
      {L"CONSOLE.exe", K::relative, L""},
      {L"COM10", K::relative, L""},
      {L"LPT", K::relative, L""},
      {L"NULL.txt", K::relative, L""},
      {L"C:\\x\\my.CON", K::drive, L"C:\\"},
  };
  for (const Case& c : cases) {
    const ClientPath judged = classify_client_path(c.path);
    EXPECT_STREQ(kind_name(judged.kind), kind_name(c.kind)) << narrow(c.path);
    EXPECT_EQ(narrow(judged.root), narrow(c.root)) << narrow(c.path);
  }
}

TEST(ClientPath, OpensOnlyDrivesThatAreLocal) {
  struct Case {
    UINT type;
    bool local;
  };
  const Case cases[] = {
      {DRIVE_FIXED, true},    {DRIVE_REMOVABLE, true},    {DRIVE_CDROM, true}, {DRIVE_RAMDISK, true},
      {DRIVE_REMOTE, false},  {DRIVE_NO_ROOT_DIR, false}, {DRIVE_UNKNOWN, false}, {7, false},
  };
  for (const Case& c : cases) EXPECT_EQ(drive_type_is_local(c.type), c.local) << c.type;
}

// The whole decision on this system: what is refused is refused with its own code, and what is
// opened is named as CreateFileW will be given it.
TEST(ClientPath, NamesWhatIsOpenedAndRefusesTheRest) {
  wchar_t current[MAX_PATH];
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, current), 0u);
  std::wstring here = current;
  if (here.back() != L'\\') here += L'\\';
  struct Case {
    std::wstring path;
    int error;          // 0: opened as `name`
    std::wstring name;
  };
  const Case cases[] = {
      {L"C:\\windows\\notepad.exe", 0, L"C:\\windows\\notepad.exe"},
      {L"\\\\?\\C:\\windows\\notepad.exe", 0, L"\\\\?\\C:\\windows\\notepad.exe"},
      {L"program.exe", 0, L"\\\\?\\" + here + L"program.exe"},
      {L"CON", ERROR_INVALID_NAME, L""},  // once \\?\UNC\.\CON
      {L"C:\\windows\\COM1.txt", ERROR_INVALID_NAME, L""},
      {L"\\\\host\\share\\program.exe", ERROR_NETWORK_ACCESS_DENIED, L""},
      {L"\\\\?\\UNC\\host\\share\\program.exe", ERROR_NETWORK_ACCESS_DENIED, L""},
      {L"\\\\host@SSL\\folder\\program.exe", ERROR_NETWORK_ACCESS_DENIED, L""},
      {L"\\??\\C:\\windows\\notepad.exe", ERROR_BAD_PATHNAME, L""},
      {L"\\\\.\\C:", ERROR_BAD_PATHNAME, L""},
      {L"\\\\.\\PhysicalDrive0", ERROR_BAD_PATHNAME, L""},
      {L"", ERROR_PATH_NOT_FOUND, L""},
  };
  for (const Case& c : cases) {
    const Result<std::wstring> name = client_name_to_open(c.path);
    if (c.error == 0) {
      ASSERT_TRUE(name) << narrow(c.path) << ": error " << name.error().code;
      EXPECT_EQ(narrow(*name), narrow(c.name)) << narrow(c.path);
    } else {
      ASSERT_FALSE(name) << narrow(c.path) << " would be opened as " << narrow(*name);
      EXPECT_EQ(name.error().code, c.error) << narrow(c.path);
    }
  }
}

}  // namespace
}  // namespace qh::os
