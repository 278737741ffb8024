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

// What a directory listing or an open handle says of one entry.
struct EntryFacts {
  unsigned long attributes;  // FILE_ATTRIBUTE_…
  unsigned long tag;         // the reparse tag, when FILE_ATTRIBUTE_REPARSE_POINT is set
};

// How the walk opens a name, decided from its folder's listing before anything is opened.
enum class OpenAs {
  folder,  // a folder on the way, or the folder asked for: FILE_DIRECTORY_FILE
  file,    // the file asked for (or a link in its place), for reading
};
// `want_file`: the name is the last and a file is asked for; `last`: the name is the last. Refuses,
// with the code the walk ends with, what the listing already shows to be refused: a reparse
// point of a refused kind (ERROR_CANT_ACCESS_FILE), a folder where the file is asked for
// (ERROR_ACCESS_DENIED), and anything that is not a folder (a file, a link to a file) where a
// folder is (ERROR_PATH_NOT_FOUND on the way, ERROR_DIRECTORY last). A file in a folder's place is
// never opened: whoever created it may hold an oplock on it, which holds every open of it.
Result<OpenAs> listed_open(const EntryFacts& listed, bool want_file, bool last);

// The walk's steps, apart from the calls that make them (so that a table of made-up folders can
// drive it as the system's calls do). `calls` provides, with a movable Handle:
//   Result<Handle> open_root(root)                 a volume's root, once its drive is local
//   Result<EntryFacts> listed(folder, part, last)  the folder's listing of one name, nothing opened
//   Result<Handle> open(folder, part, OpenAs)      one name below a folder, no reparse point followed
//   Result<EntryFacts> facts(handle)               what the opened handle says of itself
//   Result<LinkData> read_link(handle)             FSCTL_GET_REPARSE_POINT
//   Result<Handle> open_data(folder, part, first)  a filtered file's data, which must be `first`'s file
// `parts` are the names below `root`, "." and ".." resolved already.
template <class Calls>
Result<typename Calls::Handle> walk_links(Calls& calls, const std::wstring& root, std::vector<std::wstring> parts,
                                          bool folder) {
  using Handle = typename Calls::Handle;
  for (const std::wstring& part : parts) {
    if (part == L"." || part == L".." || !acceptable_part(part)) return Error{ERROR_INVALID_NAME};
  }
  std::vector<std::wstring> pending(parts.rbegin(), parts.rend());  // the next name last
  std::vector<Handle> folders;  // from the volume's root down to the folder the walk is in
  Result<Handle> first_root = calls.open_root(root);
  if (!first_root) return first_root.error();
  folders.push_back(std::move(*first_root));
  int links = 0;
  while (!pending.empty()) {
    const std::wstring part = std::move(pending.back());
    pending.pop_back();
    if (part == L"..") {  // only from a relative link's target
      if (folders.size() == 1) return Error{ERROR_BAD_PATHNAME};
      folders.pop_back();
      continue;
    }
    const bool last = pending.empty();
    const bool want_file = last && !folder;
    const Handle& parent = folders.back();
    const Result<EntryFacts> listed = calls.listed(parent, part, last);
    if (!listed) return listed.error();
    const Result<OpenAs> open_as = listed_open(*listed, want_file, last);
    if (!open_as) return open_as.error();
    Result<Handle> opened = calls.open(parent, part, *open_as);
    if (!opened) return opened.error();
    // What the handle says decides: the entry may have changed since the listing.
    const Result<EntryFacts> facts = calls.facts(*opened);
    if (!facts) return facts.error();
    const ReparseAction action = reparse_action(facts->attributes, facts->tag);
    if (action == ReparseAction::refused) return Error{ERROR_CANT_ACCESS_FILE};
    if (action == ReparseAction::link) {
      if (++links > kMaxLinksFollowed) return Error{ERROR_CANT_RESOLVE_FILENAME};
      const Result<LinkData> data = calls.read_link(*opened);
      if (!data) return data.error();
      const LinkTarget target = judge_link_target(*data);
      if (target.kind == LinkTarget::refused) return Error{target.error};
      if (target.kind == LinkTarget::absolute) {
        Result<Handle> next_root = calls.open_root(target.root);
        if (!next_root) return next_root.error();
        folders.clear();
        folders.push_back(std::move(*next_root));
      }
      pending.insert(pending.end(), target.parts.rbegin(), target.parts.rend());
      continue;
    }
    if (action == ReparseAction::filtered && want_file) return calls.open_data(parent, part, *opened);
    const bool is_folder = (facts->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (want_file) {
      if (is_folder) return Error{ERROR_ACCESS_DENIED};  // as CreateFileW refuses to open a folder as a file
      return std::move(*opened);
    }
    if (!is_folder) return Error{last ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND};
    folders.push_back(std::move(*opened));
  }
  if (!folder) return Error{ERROR_ACCESS_DENIED};  // the path named a volume's root
  return std::move(folders.back());
}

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
