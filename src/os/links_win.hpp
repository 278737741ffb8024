// The way to a client's file, one folder at a time, and the links met on it (Windows only).
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "os/handle.hpp"
#include "os/result.hpp"

namespace qh::os {

// Windows follows at most 63 reparse points on one path ("Symbolic Link Programming
// Considerations"); the walk follows no more, and fails beyond with ERROR_CANT_RESOLVE_FILENAME.
constexpr int kMaxLinksFollowed = 63;

// What the walk does with one entry, from its attributes and reparse tag (as a directory listing
// or the entry's own handle reports them).
enum class ReparseAction {
  plain,     // no reparse point: a folder to walk into, or the file
  link,      // a symbolic link or a junction / mount point: its target is read and judged
  filtered,  // a tag without the name-surrogate bit (WOF, dedup, cloud files …): the object is
             // there, and a file system filter serves its data
  refused,   // any other name surrogate (WSL and NFS links, …), or a tag of no kind
};
ReparseAction reparse_action(unsigned long attributes, unsigned long tag);

// A symbolic link's or mount point's data as FSCTL_GET_REPARSE_POINT returns it.
struct LinkData {
  unsigned long tag;
  std::wstring substitute_name;  // what the I/O manager follows
  std::wstring print_name;       // for display only: nothing opens it
  bool relative;                 // SYMLINK_FLAG_RELATIVE: below the folder that holds the link
};
// ERROR_INVALID_REPARSE_DATA for a buffer whose names lie outside it, ERROR_REPARSE_TAG_MISMATCH
// for any tag but IO_REPARSE_TAG_SYMLINK and IO_REPARSE_TAG_MOUNT_POINT.
Result<LinkData> parse_link_data(const void* data, std::size_t size);

// Where a link leads, judged from its substitute name by the rules for a client's text.
struct LinkTarget {
  enum Kind { absolute, relative, refused } kind;
  std::wstring root;               // absolute: "C:\" or "\\?\Volume{…}\", whose drive type is checked next
  std::vector<std::wstring> parts; // absolute: the names below the root; relative: the names below
                                   // the link's folder, ".." for the folder above
  int error = 0;                   // refused: ERROR_NETWORK_ACCESS_DENIED (another machine),
                                   // ERROR_BAD_PATHNAME (a device, the object manager), ERROR_INVALID_NAME
};
LinkTarget judge_link_target(const LinkData& link);

// Whether one name of a path may be opened below a folder's handle: not empty, no stream (":"),
// no wildcard that a directory listing would expand, no device name (CON, NUL, COM1 …).
bool acceptable_part(std::wstring_view part);

// Opens `name` (a name that client_name_to_open returned) folder by folder, each name below the
// handle of the folder before it with FILE_OPEN_REPARSE_POINT, so that no link is followed by
// the system: each link is read, judged and followed by the walk itself, and a link to another
// machine, a device or the object manager ends the walk before anything there is opened.
// `folder`: the result is a folder (opened for reading its descriptor), else a file opened for
// reading with read sharing only.
Result<OwnedHandle> open_walking_links(const std::wstring& name, bool folder);

// The value of PATH with only the folders that `passes` accepts, in their order, joined with ';'.
std::wstring kept_search_path(std::wstring_view value, const std::function<bool(const std::wstring&)>& passes);

// A copy of an environment block (NUL-separated "NAME=value" entries, ended by an empty one) whose
// PATH (in any case) has the value `filter` makes of it.
std::wstring environment_with_search_path(const wchar_t* block,
                                          const std::function<std::wstring(std::wstring_view)>& filter);

// Whether a folder named on PATH may stay there for the program: a local folder, reached without
// a foreign link, that only trusted accounts can add to (as the program's own folder) or rename.
bool search_folder_passes(const std::wstring& folder);

}  // namespace qh::os
