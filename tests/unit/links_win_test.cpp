// The walk to a client's file judges every link on the way as the client's text is judged, and
// the program is given only PATH folders no other account can add to.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os/links_win.hpp"
#include "os/process_win.hpp"
#include "os/trust_win.hpp"
#include "os/wide_win.hpp"
#include "sddl_win.hpp"

namespace qh::os {
namespace {

std::string utf8_of(std::wstring_view wide) {
  return wide_to_utf8(wide).value_or("?");
}

constexpr unsigned long kSymlink = 0xA000000C;
constexpr unsigned long kMountPoint = 0xA0000003;

// A reparse point's data as FSCTL_GET_REPARSE_POINT returns it: the print name first in the path
// buffer, as mklink writes it, then the substitute name.
std::vector<unsigned char> link_bytes(unsigned long tag, const std::wstring& substitute, const std::wstring& print,
                                      unsigned long flags = 0) {
  std::vector<unsigned char> out;
  const auto u16 = [&](std::size_t v) {
    out.push_back(static_cast<unsigned char>(v & 0xff));
    out.push_back(static_cast<unsigned char>((v >> 8) & 0xff));
  };
  const auto u32 = [&](unsigned long v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  const bool symlink = tag == kSymlink;
  const std::size_t names = (print.size() + substitute.size()) * 2;
  u32(tag);
  u16((symlink ? 12 : 8) + names);
  u16(0);
  u16(print.size() * 2);      // substitute name offset
  u16(substitute.size() * 2);
  u16(0);                     // print name offset
  u16(print.size() * 2);
  if (symlink) u32(flags);
  for (const wchar_t c : print + substitute) u16(c);
  return out;
}

std::string verdict(const std::vector<unsigned char>& bytes) {
  const Result<LinkData> data = parse_link_data(bytes.data(), bytes.size());
  if (!data) return "unreadable " + std::to_string(data.error().code);
  const LinkTarget target = judge_link_target(*data);
  switch (target.kind) {
    case LinkTarget::refused:
      return "refused " + std::to_string(target.error);
    case LinkTarget::absolute:
    case LinkTarget::relative: {
      std::string text = target.kind == LinkTarget::absolute ? "follow " + utf8_of(target.root) : "below the link's folder";
      for (const std::wstring& part : target.parts) text += " | " + utf8_of(part);
      return text;
    }
  }
  return "?";
}

#define GUID_ROOT L"Volume{0123abcd-89ab-cdef-0123-456789ABCDEF}\\"

TEST(Links, TargetsAreJudgedByTheirSubstituteNameAsAClientsTextIs) {
  const std::string network = "refused " + std::to_string(ERROR_NETWORK_ACCESS_DENIED);
  const std::string device = "refused " + std::to_string(ERROR_BAD_PATHNAME);
  const std::string invalid = "refused " + std::to_string(ERROR_INVALID_NAME);
  struct Case {
    const char* what;
    std::vector<unsigned char> data;
    std::string verdict;
  };
  const Case cases[] = {
      // Followed: local drives and volumes, and names below the link's own folder.
      {"symlink to a drive", link_bytes(kSymlink, L"\\??\\C:\\Program Files\\app\\app.exe", L"C:\\Program Files\\app\\app.exe"),
       "follow C:\\ | Program Files | app | app.exe"},
      {"junction to a drive", link_bytes(kMountPoint, L"\\??\\D:\\tools", L"D:\\tools"), "follow D:\\ | tools"},
      {"junction to a drive's root", link_bytes(kMountPoint, L"\\??\\D:\\", L"D:\\"), "follow D:\\"},
      {"mount point of a volume", link_bytes(kMountPoint, L"\\??\\" GUID_ROOT, L""),
       "follow \\\\?\\" + utf8_of(GUID_ROOT)},
      {"symlink into a volume", link_bytes(kSymlink, L"\\??\\" GUID_ROOT L"app\\app.exe", L""),
       "follow \\\\?\\" + utf8_of(GUID_ROOT) + " | app | app.exe"},
      {"relative symlink", link_bytes(kSymlink, L"app.exe", L"app.exe", 1), "below the link's folder | app.exe"},
      {"relative symlink upwards", link_bytes(kSymlink, L"..\\other\\.\\app.exe", L"..\\other\\app.exe", 1),
       "below the link's folder | .. | other | app.exe"},
      // The print name decides nothing: only the substitute name is followed.
      {"local print name, UNC substitute", link_bytes(kSymlink, L"\\??\\UNC\\host\\share\\app.exe", L"C:\\app.exe"), network},
      {"UNC print name, local substitute", link_bytes(kSymlink, L"\\??\\C:\\app.exe", L"\\\\host\\share\\app.exe"),
       "follow C:\\ | app.exe"},
      // Another machine.
      {"symlink to \\??\\UNC", link_bytes(kSymlink, L"\\??\\UNC\\attacker\\s\\p.exe", L"\\\\attacker\\s\\p.exe"), network},
      {"symlink to \\??\\unc", link_bytes(kSymlink, L"\\??\\unc\\attacker\\s\\p.exe", L""), network},
      {"junction to \\??\\UNC", link_bytes(kMountPoint, L"\\??\\UNC\\attacker\\s", L"\\\\attacker\\s"), network},
      {"symlink to \\Device\\Mup", link_bytes(kSymlink, L"\\Device\\Mup\\attacker\\s\\p.exe", L""), network},
      {"junction to \\device\\mup", link_bytes(kMountPoint, L"\\device\\mup\\attacker@SSL\\s", L""), network},
      {"WebDAV through \\??\\UNC", link_bytes(kSymlink, L"\\??\\UNC\\attacker@SSL\\DavWWWRoot\\p.exe", L""), network},
      // The object manager and devices: their symbolic links lead anywhere.
      {"junction to \\RPC Control", link_bytes(kMountPoint, L"\\RPC Control", L""), device},
      {"junction below \\RPC Control", link_bytes(kMountPoint, L"\\RPC Control\\p.exe", L"C:\\p.exe"), device},
      {"symlink to \\??\\pipe", link_bytes(kSymlink, L"\\??\\pipe\\name", L""), device},
      {"symlink to \\??\\GLOBALROOT", link_bytes(kSymlink, L"\\??\\GLOBALROOT\\Device\\Mup\\h\\s", L""), device},
      {"symlink to \\GLOBAL??", link_bytes(kSymlink, L"\\GLOBAL\?\?\\C:\\app.exe", L""), device},
      {"junction to a volume device", link_bytes(kMountPoint, L"\\Device\\HarddiskVolume2\\app", L""), device},
      {"junction to \\BaseNamedObjects", link_bytes(kMountPoint, L"\\BaseNamedObjects\\x", L""), device},
      {"symlink to the volume itself", link_bytes(kSymlink, L"\\??\\C:", L"C:"), device},
      {"symlink to \\??\\PhysicalDrive0", link_bytes(kSymlink, L"\\??\\PhysicalDrive0", L""), device},
      {"junction without \\??\\", link_bytes(kMountPoint, L"C:\\tools", L"C:\\tools"), device},
      {"relative symlink from the volume's root", link_bytes(kSymlink, L"\\RPC Control\\x", L"", 1), device},
      // Names the walk would not open as the text says.
      {"relative symlink with a drive", link_bytes(kSymlink, L"C:app.exe", L"", 1), invalid},
      {"relative symlink to a stream", link_bytes(kSymlink, L"app.exe:hidden", L"", 1), invalid},
      {"relative symlink with a device name", link_bytes(kSymlink, L"sub\\CON", L"", 1), invalid},
      {"absolute target with ..", link_bytes(kSymlink, L"\\??\\C:\\a\\..\\b.exe", L""), invalid},
      {"absolute target with an empty name", link_bytes(kSymlink, L"\\??\\C:\\a\\\\b.exe", L""), invalid},
      {"absolute target with a device name", link_bytes(kSymlink, L"\\??\\C:\\a\\NUL", L""), invalid},
      {"empty substitute name", link_bytes(kSymlink, L"", L"C:\\app.exe"), invalid},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c.data), c.verdict) << c.what;
}

TEST(Links, DataThatDoesNotHoldItsNamesIsRefused) {
  const std::string bad = "unreadable " + std::to_string(ERROR_INVALID_REPARSE_DATA);
  std::vector<unsigned char> good = link_bytes(kSymlink, L"\\??\\C:\\x", L"C:\\x");
  std::vector<unsigned char> truncated(good.begin(), good.end() - 2);
  std::vector<unsigned char> beyond = good;
  beyond[10] = 0x7f;  // substitute name length past the end
  std::vector<unsigned char> odd = good;
  odd[8] = 1;  // substitute name offset between two characters
  std::vector<unsigned char> header_only(good.begin(), good.begin() + 8);
  std::vector<unsigned char> other_tag = good;
  other_tag[0] = 0x1b;  // IO_REPARSE_TAG_APPEXECLINK (0x8000001B)
  other_tag[1] = 0;
  other_tag[3] = 0x80;
  EXPECT_EQ(verdict(good), "follow C:\\ | x");
  EXPECT_EQ(verdict(truncated), bad);
  EXPECT_EQ(verdict(beyond), bad);
  EXPECT_EQ(verdict(odd), bad);
  EXPECT_EQ(verdict(header_only), bad);
  EXPECT_EQ(verdict({1, 2, 3}), bad);
  EXPECT_EQ(verdict(other_tag), "unreadable " + std::to_string(ERROR_REPARSE_TAG_MISMATCH));
}

TEST(Links, EachEntryIsWalkedReadOrRefusedByItsTag) {
  using A = ReparseAction;
  constexpr unsigned long kReparse = FILE_ATTRIBUTE_REPARSE_POINT;
  struct Case {
    unsigned long attributes;
    unsigned long tag;
    ReparseAction action;
  };
  const Case cases[] = {
      {FILE_ATTRIBUTE_DIRECTORY, 0, A::plain},
      {FILE_ATTRIBUTE_ARCHIVE, 0, A::plain},
      {FILE_ATTRIBUTE_ARCHIVE, kSymlink, A::plain},  // a tag without the attribute is no reparse point
      {kReparse, kSymlink, A::link},
      {kReparse | FILE_ATTRIBUTE_DIRECTORY, kSymlink, A::link},
      {kReparse | FILE_ATTRIBUTE_DIRECTORY, kMountPoint, A::link},
      {kReparse | FILE_ATTRIBUTE_DIRECTORY, 0, A::refused},  // Wine's host link to a folder
      {kReparse, 0xA000001D, A::refused},                    // IO_REPARSE_TAG_LX_SYMLINK
      {kReparse, 0x80000014, A::filtered},                   // IO_REPARSE_TAG_NFS (no name surrogate)
      {kReparse, 0xA0000027, A::refused},                    // IO_REPARSE_TAG_WCI_LINK
      {kReparse, 0x80000017, A::filtered},                   // IO_REPARSE_TAG_WOF (compressed system files)
      {kReparse, 0x80000013, A::filtered},                   // IO_REPARSE_TAG_DEDUP
      {kReparse, 0x9000001A, A::filtered},                   // IO_REPARSE_TAG_CLOUD
      {kReparse, 0x8000001B, A::filtered},                   // IO_REPARSE_TAG_APPEXECLINK
      {kReparse, 0x20000001, A::refused},                    // a third party's name surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(reparse_action(c.attributes, c.tag)), static_cast<int>(c.action))
        << std::hex << c.attributes << " " << c.tag;
  }
}

// What the listing alone decides, before the name is opened: how it is opened, or why not.
TEST(Links, TheListingDecidesHowANameIsOpenedOrThatItIsNot) {
  constexpr unsigned long D = FILE_ATTRIBUTE_DIRECTORY;
  constexpr unsigned long F = FILE_ATTRIBUTE_ARCHIVE;
  constexpr unsigned long R = FILE_ATTRIBUTE_REPARSE_POINT;
  struct Case {
    unsigned long attributes;
    unsigned long tag;
    bool want_file;
    bool last;
    int error;  // 0: opened as `as`
    OpenAs as = OpenAs::folder;
  };
  const Case cases[] = {
      {D, 0, false, false, 0, OpenAs::folder},                   // a folder on the way
      {D, 0, false, true, 0, OpenAs::folder},                    // the folder asked for
      {F, 0, false, false, ERROR_PATH_NOT_FOUND},                // a file in a folder's place on the way
      {F, 0, false, true, ERROR_DIRECTORY},                      // … or as the folder asked for
      {F | R, kSymlink, false, false, ERROR_PATH_NOT_FOUND},     // a link made for a file
      {D | R, kSymlink, false, false, 0, OpenAs::folder},        // a link made for a folder
      {D | R, kMountPoint, false, true, 0, OpenAs::folder},      // a junction
      {D | R, 0x9000001A, false, false, 0, OpenAs::folder},      // a cloud files folder (filtered)
      {F | R, 0x80000017, false, false, ERROR_PATH_NOT_FOUND},   // a compressed file (filtered)
      {D | R, 0, false, false, ERROR_CANT_ACCESS_FILE},          // Wine's host link to a folder
      {F, 0, true, true, 0, OpenAs::file},                       // the file asked for
      {F | R, kSymlink, true, true, 0, OpenAs::file},            // a link in its place
      {D | R, kSymlink, true, true, 0, OpenAs::file},            // … made for a folder
      {F | R, 0x80000017, true, true, 0, OpenAs::file},          // a filtered file
      {D, 0, true, true, ERROR_ACCESS_DENIED},                   // a folder where the file is asked for
      {F | R, 0xA000001D, true, true, ERROR_CANT_ACCESS_FILE},   // a WSL link
  };
  for (const Case& c : cases) {
    const Result<OpenAs> as = listed_open(EntryFacts{c.attributes, c.tag}, c.want_file, c.last);
    const std::string what = std::to_string(c.attributes) + " " + std::to_string(c.tag) +
                             (c.want_file ? " file" : " folder") + (c.last ? " last" : "");
    if (c.error == 0) {
      ASSERT_TRUE(as) << what << ": error " << as.error().code;
      EXPECT_EQ(static_cast<int>(*as), static_cast<int>(c.as)) << what;
    } else {
      ASSERT_FALSE(as) << what << " would be opened";
      EXPECT_EQ(as.error().code, c.error) << what;
    }
  }
}

// Made-up volumes for the walk: every entry by its full name, with what its listing and its
// handle say and, for a link, its reparse data. Every open asked for is written down.
class MadeUpVolumes {
 public:
  using Handle = std::wstring;  // the entry's full name
  struct Entry {
    unsigned long attributes;
    unsigned long tag = 0;
    std::vector<unsigned char> link = {};
    std::optional<unsigned long> listed_attributes = {};  // what the listing said, when it differs
  };
  std::map<std::wstring, Entry> entries;
  std::vector<std::wstring> local_roots = {L"C:\\", L"\\\\?\\" GUID_ROOT};
  std::vector<std::wstring> opened;

  Result<Handle> open_root(const std::wstring& root) {
    if (std::find(local_roots.begin(), local_roots.end(), root) == local_roots.end()) {
      return Error{ERROR_NETWORK_ACCESS_DENIED};  // as GetDriveTypeW's DRIVE_REMOTE, before any open
    }
    opened.push_back(root);
    return root;
  }
  Result<EntryFacts> listed(const Handle& folder, const std::wstring& part, bool last) {
    const auto found = entries.find(below(folder, part));
    if (found == entries.end()) return Error{last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND};
    const Entry& e = found->second;
    if (e.listed_attributes) return EntryFacts{*e.listed_attributes, 0};
    return EntryFacts{e.attributes, e.tag};
  }
  Result<Handle> open(const Handle& folder, const std::wstring& part, OpenAs as) {
    const std::wstring name = below(folder, part);
    const auto found = entries.find(name);
    if (found == entries.end()) return Error{ERROR_FILE_NOT_FOUND};
    opened.push_back(name);  // every open asked for: one of a file would meet that file's oplocks
    // FILE_DIRECTORY_FILE on what is a file by now: STATUS_NOT_A_DIRECTORY.
    if (as == OpenAs::folder && (found->second.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Error{ERROR_DIRECTORY};
    }
    return name;
  }
  Result<EntryFacts> facts(const Handle& handle) {
    if (handle.back() == L'\\') return EntryFacts{FILE_ATTRIBUTE_DIRECTORY, 0};  // a root
    const Entry& e = entries.at(handle);
    return EntryFacts{e.attributes, e.tag};
  }
  Result<LinkData> read_link(const Handle& handle) {
    const Entry& e = entries.at(handle);
    return parse_link_data(e.link.data(), e.link.size());
  }
  Result<Handle> open_data(const Handle& folder, const std::wstring& part, const Handle&) {
    opened.push_back(L"data of " + below(folder, part));
    return below(folder, part);
  }

 private:
  static std::wstring below(const Handle& folder, const std::wstring& part) {
    return folder.back() == L'\\' ? folder + part : folder + L"\\" + part;
  }
};

std::vector<std::wstring> split(const std::wstring& below_root) {
  std::vector<std::wstring> parts;
  std::wstring part;
  for (const wchar_t c : below_root + L"\\") {
    if (c != L'\\') {
      part += c;
    } else if (!part.empty()) {
      parts.push_back(part);
      part.clear();
    }
  }
  return parts;
}

MadeUpVolumes made_up_volumes() {
  constexpr unsigned long D = FILE_ATTRIBUTE_DIRECTORY;
  constexpr unsigned long F = FILE_ATTRIBUTE_ARCHIVE;
  constexpr unsigned long R = FILE_ATTRIBUTE_REPARSE_POINT;
  MadeUpVolumes v;
  v.entries = {
      {L"C:\\Program Files", {D}},
      {L"C:\\Program Files\\app", {D}},
      {L"C:\\Program Files\\app\\app.exe", {F}},
      {L"C:\\Users", {D}},
      {L"C:\\Users\\bob", {D}},
      {L"C:\\Users\\bob\\p.exe", {F | R, kSymlink, link_bytes(kSymlink, L"\\??\\UNC\\attacker\\s\\p.exe", L"\\\\attacker\\s\\p.exe")}},
      {L"C:\\Users\\bob\\j", {D | R, kMountPoint, link_bytes(kMountPoint, L"\\RPC Control", L"")}},
      {L"C:\\Users\\bob\\local.exe",
       {F | R, kSymlink, link_bytes(kSymlink, L"\\??\\C:\\Program Files\\app\\app.exe", L"C:\\Program Files\\app\\app.exe")}},
      {L"C:\\Users\\bob\\rel.exe",
       {F | R, kSymlink, link_bytes(kSymlink, L"..\\..\\Program Files\\app\\app.exe", L"", 1)}},
      {L"C:\\Users\\bob\\apps", {D | R, kSymlink, link_bytes(kSymlink, L"..\\..\\Program Files", L"", 1)}},
      {L"C:\\Users\\bob\\up", {D | R, kSymlink, link_bytes(kSymlink, L"..\\..\\..\\x", L"", 1)}},
      {L"C:\\Users\\bob\\d", {D | R, kMountPoint, link_bytes(kMountPoint, L"\\??\\D:\\", L"D:\\")}},
      {L"C:\\Users\\bob\\swapped.exe",  // a plain file when listed, a link when opened
       {F | R, kSymlink, link_bytes(kSymlink, L"\\??\\UNC\\attacker\\s\\p.exe", L""), F}},
      {L"C:\\Users\\bob\\host-link", {D | R, 0}},  // Wine's host link to a folder
      {L"C:\\Users\\bob\\planted", {F}},  // a file where a folder of PATH would be
      {L"C:\\Users\\bob\\file-link",  // a symbolic link made for a file, to a folder
       {F | R, kSymlink, link_bytes(kSymlink, L"\\??\\C:\\Program Files", L"C:\\Program Files")}},
      {L"C:\\Users\\bob\\became-file", {F, 0, {}, D}},  // a folder when listed, a file when opened
      {L"C:\\Users\\bob\\wsl", {F | R, 0xA000001D}},
      {L"C:\\mnt", {D | R, kMountPoint, link_bytes(kMountPoint, L"\\??\\" GUID_ROOT, L"")}},
      {L"\\\\?\\" GUID_ROOT L"tool.exe", {F}},
      {L"C:\\wof.exe", {F | R, 0x80000017}},
      {L"C:\\loop", {D | R, kSymlink, link_bytes(kSymlink, L"\\??\\C:\\loop", L"")}},
  };
  // A chain of 63 links, and one of 64, each to the next, the last to the program.
  for (int i = 0; i < 64; ++i) {
    const std::wstring next = i == 62 ? L"..\\Program Files\\app\\app.exe" : L"chain" + std::to_wstring(i + 1) + L".exe";
    v.entries[L"C:\\Users\\chain" + std::to_wstring(i) + L".exe"] = {F | R, kSymlink, link_bytes(kSymlink, next, L"", 1)};
  }
  v.entries[L"C:\\Users\\long0.exe"] = {F | R, kSymlink, link_bytes(kSymlink, L"chain0.exe", L"", 1)};
  return v;
}

// The walk over made-up volumes: where each path leads, or why it ends, and what it opened on
// the way. Links are followed by the walk itself, only where they lead to a local volume.
TEST(Links, TheWalkFollowsOnlyLinksToLocalVolumes) {
  struct Case {
    std::wstring root;
    std::wstring path;
    bool folder;
    std::wstring reached;  // empty: ends with `error`
    int error;
    std::vector<std::wstring> opened = {};  // when given: exactly these opens, in order
  };
  const std::wstring guid_root = L"\\\\?\\" GUID_ROOT;
  const Case cases[] = {
      {L"C:\\", L"Program Files\\app\\app.exe", false, L"C:\\Program Files\\app\\app.exe", 0,
       {L"C:\\", L"C:\\Program Files", L"C:\\Program Files\\app", L"C:\\Program Files\\app\\app.exe"}},
      {L"C:\\", L"Users\\bob\\p.exe", false, L"", ERROR_NETWORK_ACCESS_DENIED,
       {L"C:\\", L"C:\\Users", L"C:\\Users\\bob", L"C:\\Users\\bob\\p.exe"}},
      {L"C:\\", L"Users\\bob\\j\\p.exe", false, L"", ERROR_BAD_PATHNAME},
      {L"C:\\", L"Users\\bob\\local.exe", false, L"C:\\Program Files\\app\\app.exe", 0,
       {L"C:\\", L"C:\\Users", L"C:\\Users\\bob", L"C:\\Users\\bob\\local.exe", L"C:\\", L"C:\\Program Files",
        L"C:\\Program Files\\app", L"C:\\Program Files\\app\\app.exe"}},
      {L"C:\\", L"Users\\bob\\rel.exe", false, L"C:\\Program Files\\app\\app.exe", 0},
      {L"C:\\", L"Users\\bob\\apps\\app\\app.exe", false, L"C:\\Program Files\\app\\app.exe", 0},
      {L"C:\\", L"Users\\bob\\apps", true, L"C:\\Program Files", 0},
      {L"C:\\", L"Users\\bob\\up\\x.exe", false, L"", ERROR_BAD_PATHNAME},
      {L"C:\\", L"Users\\bob\\d\\tool.exe", false, L"", ERROR_NETWORK_ACCESS_DENIED,
       {L"C:\\", L"C:\\Users", L"C:\\Users\\bob", L"C:\\Users\\bob\\d"}},
      {L"C:\\", L"Users\\bob\\swapped.exe", false, L"", ERROR_NETWORK_ACCESS_DENIED},
      {L"C:\\", L"Users\\bob\\host-link\\program.exe", false, L"", ERROR_CANT_ACCESS_FILE,
       {L"C:\\", L"C:\\Users", L"C:\\Users\\bob"}},
      {L"C:\\", L"Users\\bob\\wsl", false, L"", ERROR_CANT_ACCESS_FILE, {L"C:\\", L"C:\\Users", L"C:\\Users\\bob"}},
      {L"C:\\", L"mnt\\tool.exe", false, guid_root + L"tool.exe", 0,
       {L"C:\\", L"C:\\mnt", guid_root, guid_root + L"tool.exe"}},
      {L"C:\\", L"wof.exe", false, L"C:\\wof.exe", 0, {L"C:\\", L"C:\\wof.exe", L"data of C:\\wof.exe"}},
      {L"C:\\", L"loop\\x.exe", false, L"", ERROR_CANT_RESOLVE_FILENAME},
      {L"C:\\", L"Users\\chain0.exe", false, L"C:\\Program Files\\app\\app.exe", 0},  // 63 links
      {L"C:\\", L"Users\\long0.exe", false, L"", ERROR_CANT_RESOLVE_FILENAME},          // 64
      {L"C:\\", L"Users\\bob", true, L"C:\\Users\\bob", 0},
      {L"C:\\", L"Users\\bob", false, L"", ERROR_ACCESS_DENIED, {L"C:\\", L"C:\\Users"}},
      {L"C:\\", L"Program Files\\app\\app.exe", true, L"", ERROR_DIRECTORY,
       {L"C:\\", L"C:\\Program Files", L"C:\\Program Files\\app"}},
      {L"C:\\", L"Program Files\\app\\app.exe\\x", false, L"", ERROR_PATH_NOT_FOUND,
       {L"C:\\", L"C:\\Program Files", L"C:\\Program Files\\app"}},
      // What is no folder where a folder is asked for is refused from the listing, never opened.
      {L"C:\\", L"Users\\bob\\planted", true, L"", ERROR_DIRECTORY, {L"C:\\", L"C:\\Users", L"C:\\Users\\bob"}},
      {L"C:\\", L"Users\\bob\\planted\\bin", true, L"", ERROR_PATH_NOT_FOUND,
       {L"C:\\", L"C:\\Users", L"C:\\Users\\bob"}},
      {L"C:\\", L"Users\\bob\\file-link\\app\\app.exe", false, L"", ERROR_PATH_NOT_FOUND,
       {L"C:\\", L"C:\\Users", L"C:\\Users\\bob"}},
      // … and what became a file after the listing is asked for as a folder, which fails.
      {L"C:\\", L"Users\\bob\\became-file\\x.exe", false, L"", ERROR_DIRECTORY,
       {L"C:\\", L"C:\\Users", L"C:\\Users\\bob", L"C:\\Users\\bob\\became-file"}},
      {L"C:\\", L"Program Files\\missing.exe", false, L"", ERROR_FILE_NOT_FOUND},
      {L"C:\\", L"", false, L"", ERROR_ACCESS_DENIED},
      {L"C:\\", L"", true, L"C:\\", 0},
      {L"D:\\", L"tool.exe", false, L"", ERROR_NETWORK_ACCESS_DENIED, {}},
  };
  for (const Case& c : cases) {
    MadeUpVolumes volumes = made_up_volumes();
    const Result<std::wstring> reached = walk_links(volumes, c.root, split(c.path), c.folder);
    const std::string what = utf8_of(c.root + c.path) + (c.folder ? " (folder)" : "");
    if (c.reached.empty()) {
      EXPECT_FALSE(reached) << what << " reached " << utf8_of(*reached);
      if (!reached) {
        EXPECT_EQ(reached.error().code, c.error) << what;
      }
    } else {
      EXPECT_TRUE(reached) << what << ": error " << reached.error().code;
      if (reached) {
        EXPECT_EQ(utf8_of(*reached), utf8_of(c.reached)) << what;
      }
    }
    if (!c.opened.empty() || c.root == L"D:\\") {
      std::vector<std::string> opened;
      std::vector<std::string> expected;
      for (const std::wstring& o : volumes.opened) opened.push_back(utf8_of(o));
      for (const std::wstring& o : c.opened) expected.push_back(utf8_of(o));
      EXPECT_EQ(opened, expected) << what;
    }
  }
}

TEST(ProgramSearchPath, KeepsOnlyFoldersNoOtherAccountCanAddToInTheirOrder) {
  // Folders as they are found: System32 and the Windows folder; a folder an administrator made
  // below C:\, which inherits Authenticated Users' Modify from it; one a user was given Modify on;
  // one below Program Files.
  const std::map<std::wstring, std::wstring> folders = {
      {L"C:\\Windows\\system32",
       L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464G:SYD:PAI(A;;FA;;;SY)(A;;0x1301bf;;;BA)"
       L"(A;;0x1200a9;;;BU)(A;OICIIO;GA;;;CO)"},
      {L"C:\\Windows", L"O:SYG:SYD:PAI(A;;FA;;;SY)(A;;0x1301bf;;;BA)(A;;0x1200a9;;;BU)"},
      {L"C:\\Python311\\Scripts",
       L"O:BAG:SYD:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)"
       L"(A;OICIIOID;SDGXGWGR;;;AU)"},
      {L"C:\\Tools", L"O:BAG:SYD:AI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)"},
      {L"C:\\Program Files\\Git\\cmd",
       L"O:BAG:SYD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)"},
      {L"C:\\Users\\alice\\bin", L"O:S-1-5-21-1004336348-1177238915-682003330-1001G:SYD:(A;OICI;FA;;;SY)"},
  };
  const auto passes = [&](const std::wstring& folder) {
    const auto found = folders.find(folder);
    if (found == folders.end()) return false;  // not there: a folder that does not exist is left out too
    const Sddl descriptor(found->second);
    return descriptor.ok() && !descriptor_fault(descriptor.get(), LocationRole::folder, nullptr);
  };
  struct Case {
    std::wstring path;
    std::wstring kept;
  };
  const Case cases[] = {
      {L"C:\\Windows\\system32;C:\\Windows", L"C:\\Windows\\system32;C:\\Windows"},
      {L"C:\\Python311\\Scripts;C:\\Windows\\system32;C:\\Tools;C:\\Windows",
       L"C:\\Windows\\system32;C:\\Windows"},
      {L"C:\\Program Files\\Git\\cmd;C:\\Users\\alice\\bin;C:\\Windows", L"C:\\Program Files\\Git\\cmd;C:\\Windows"},
      {L";;C:\\Windows;;", L"C:\\Windows"},
      {L"C:\\Missing;C:\\Tools", L""},
      {L"", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_of(kept_search_path(c.path, passes)), utf8_of(c.kept)) << utf8_of(c.path);
}

TEST(ProgramSearchPath, ReplacesOnlyThePathOfAnEnvironmentBlock) {
  const auto filter = [](std::wstring_view value) { return L"[" + std::wstring(value) + L"]"; };
  const auto block = [](std::initializer_list<std::wstring> entries) {
    std::wstring out;
    for (const std::wstring& e : entries) out += e + L'\0';
    return out + L'\0';
  };
  struct Case {
    std::wstring in;
    std::wstring out;
  };
  const Case cases[] = {
      {block({L"=C:=C:\\x", L"Path=C:\\a;C:\\b", L"TEMP=C:\\t"}), block({L"=C:=C:\\x", L"Path=[C:\\a;C:\\b]", L"TEMP=C:\\t"})},
      {block({L"PATH=", L"PATHEXT=.COM;.EXE"}), block({L"PATH=[]", L"PATHEXT=.COM;.EXE"})},
      {block({L"path=C:\\x"}), block({L"path=[C:\\x]"})},
      {block({L"MYPATH=C:\\x"}), block({L"MYPATH=C:\\x"})},
      {std::wstring(2, L'\0'), std::wstring(2, L'\0')},
  };
  for (const Case& c : cases) {
    const std::wstring out = environment_with_search_path(c.in.c_str(), filter);
    EXPECT_EQ(utf8_of(out), utf8_of(c.out)) << utf8_of(c.in);
  }
}

TEST(ImagePolicy, IsLeftOutOnlyWhereTheSystemRefusesIt) {
  using S = ImagePolicyStep;
  using C = LaunchCall;
  struct Case {
    unsigned long version;
    LaunchCall failed;
    int error;
    ImagePolicyStep step;
  };
  const Case cases[] = {
      {10, C::none, 0, S::with_policy},
      {6, C::none, 0, S::without_policy},  // Windows 7, 8, 8.1: before the flags
      {0, C::none, 0, S::without_policy},  // the version could not be read
      {10, C::update_proc_thread_attribute, ERROR_NOT_SUPPORTED, S::without_policy},
      {10, C::update_proc_thread_attribute, ERROR_INVALID_PARAMETER, S::without_policy},
      {10, C::update_proc_thread_attribute, ERROR_ACCESS_DENIED, S::fail},
      {10, C::update_proc_thread_attribute, ERROR_INSUFFICIENT_BUFFER, S::fail},
      {10, C::create_process, ERROR_INVALID_PARAMETER, S::fail},  // CreateProcessW's own causes
      {10, C::create_process, ERROR_NOT_SUPPORTED, S::fail},
      {10, C::create_process, ERROR_FILE_NOT_FOUND, S::fail},
      {10, C::create_process, ERROR_BAD_EXE_FORMAT, S::fail},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(image_policy_step(c.version, c.failed, c.error)), static_cast<int>(c.step))
        << c.version << " " << static_cast<int>(c.failed) << " " << c.error;
  }
}

// The walk on this system's own files: what opens and what is refused, with its code.
TEST(Links, TheWalkOpensLocalFilesAndFolders) {
  wchar_t self[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_GT(length, 0u);
  const std::wstring program(self, length);
  const std::wstring folder = program.substr(0, program.find_last_of(L'\\'));
  struct Case {
    std::wstring name;
    bool folder;
    int error;  // 0: opened
  };
  const Case cases[] = {
      {program, false, 0},
      {L"\\\\?\\" + program, false, 0},
      {folder, true, 0},
      {folder + L"\\", true, 0},
      {folder + L"\\.\\..\\" + folder.substr(folder.find_last_of(L'\\') + 1), true, 0},
      {folder, false, ERROR_ACCESS_DENIED},
      {program, true, ERROR_DIRECTORY},
      {folder + L"\\no-such-file.exe", false, ERROR_FILE_NOT_FOUND},
      {folder + L"\\no-such-folder\\x.exe", false, ERROR_PATH_NOT_FOUND},
      {program + L"\\x.exe", false, ERROR_PATH_NOT_FOUND},
      {L"\\\\?\\" + folder + L"\\..\\x.exe", false, ERROR_INVALID_NAME},
      {program + L":stream", false, ERROR_INVALID_NAME},
      {folder + L"\\*.exe", false, ERROR_INVALID_NAME},
      {L"C:\\", true, 0},
      {L"C:\\", false, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    const Result<OwnedHandle> opened = open_walking_links(c.name, c.folder);
    if (c.error == 0) {
      EXPECT_TRUE(opened) << utf8_of(c.name) << ": error " << opened.error().code;
    } else {
      ASSERT_FALSE(opened) << utf8_of(c.name) << " was opened";
      EXPECT_EQ(opened.error().code, c.error) << utf8_of(c.name);
    }
  }
}

}  // namespace
}  // namespace qh::os
