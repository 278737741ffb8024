#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>

#include "common/utf.hpp"
#include "os/error.hpp"
#include "os/file.hpp"
#include "os/trust.hpp"

namespace qh::os {

std::optional<std::string> location_problem(const Ownership& owner, unsigned long service_uid) {
  // The file, its folder and the folders above are judged alike. A sticky folder, as /tmp is, is
  // no exception above the program: others cannot rename or remove our entries there, but they
  // can add their own beside them, and a program in bin/ reaches such an entry as ../lib (the
  // usual bin/ and lib/ layout, $ORIGIN/..). The owner may change the mode at will, so only the
  // owner decides first.
  if (owner.uid != 0 && owner.uid != service_uid) {
    return "it is owned by another account (uid " + std::to_string(owner.uid) + ")";
  }
  if ((owner.mode & S_IWOTH) != 0) return "other accounts can write it";
  if ((owner.mode & S_IWGRP) != 0) {
    if (owner.gid != 0) return "the accounts of its group (gid " + std::to_string(owner.gid) + ") can write it";
    // With an access list the group bits are its mask, which lets named accounts write as well.
    if (owner.access_list) return "its access list lets other accounts write it";
  }
  return std::nullopt;
}

namespace {

// The name shown in a refusal, which is UTF-8 text: bytes that are not are shown as \xNN.
std::string shown_name(std::string_view name) {
  if (is_valid_utf8(name)) return std::string(name);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      shown.push_back(c);
    } else {
      shown += "\\x";
      shown.push_back(kHex[byte >> 4]);
      shown.push_back(kHex[byte & 15]);
    }
  }
  return shown;
}

std::string descriptor_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether the object behind `fd` has a POSIX access list. Read through the descriptor's own link
// in /proc, which also serves O_PATH descriptors (fgetxattr does not).
Result<bool> has_access_list(int fd) {
  if (::getxattr(descriptor_link(fd).c_str(), "system.posix_acl_access", nullptr, 0) >= 0) return true;
  if (errno == ENODATA || errno == ENOTSUP) return false;
  return last_error();
}

Result<Ownership> ownership(int fd, const struct stat& st) {
  Ownership owner{st.st_uid, st.st_gid, st.st_mode, false};
  // The access list matters only where the group bits let someone write.
  if ((st.st_mode & S_IWGRP) != 0) {
    const Result<bool> list = has_access_list(fd);
    if (!list) return list.error();
    owner.access_list = *list;
  }
  return owner;
}

constexpr const char* kMoved = "it was moved or replaced while it was checked";

bool moved(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

// What a walk asks of each folder from / down to the file's own: a problem, or nullopt.
using FolderRule = std::function<Result<std::optional<std::string>>(int fd, const struct stat& st)>;

// Walks the path the kernel knows the descriptor by (its opened_file_name: no symbolic links, no
// "." or "..") from /, each folder opened below the one before it without following a link and
// judged through its own descriptor, and requires the walk to end at the very file behind
// `file_fd` (the same device and inode). A folder that passed can be changed only by trusted
// accounts, so the next step is what it was. nullopt: every folder passed; `path` receives the
// path walked.
Result<std::optional<LocationFault>> walk_to(int file_fd, const struct stat& file, const FolderRule& rule,
                                             std::string& path) {
  Result<std::string> read = opened_file_name(file_fd);
  if (!read) return read.error();
  path = std::move(*read);
  if (path.empty() || path.front() != '/' || path.back() == '/') {
    return std::optional<LocationFault>{{shown_name(path), kMoved}};
  }
  OwnedHandle folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return last_error();
  std::string folder_name = "/";
  std::size_t begin = 1;  // where the next name begins
  for (;;) {
    const std::size_t end = path.find('/', begin);
    const bool last = end == std::string::npos;
    struct stat st;
    if (::fstat(folder.get(), &st) != 0) return last_error();
    Result<std::optional<std::string>> problem = rule(folder.get(), st);
    if (!problem) return problem.error();
    if (*problem) return std::optional<LocationFault>{{shown_name(folder_name), std::move(**problem)}};
    const std::string name = path.substr(begin, last ? std::string::npos : end - begin);
    if (last) {
      struct stat entry;
      if (::fstatat(folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        const Error error = last_error();
        if (moved(error.code)) return std::optional<LocationFault>{{shown_name(path), kMoved}};
        return error;
      }
      if (entry.st_dev != file.st_dev || entry.st_ino != file.st_ino) {
        return std::optional<LocationFault>{{shown_name(path), kMoved}};
      }
      return std::optional<LocationFault>{};
    }
    OwnedHandle next(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const Error error = last_error();
      if (moved(error.code)) return std::optional<LocationFault>{{shown_name(path.substr(0, end)), kMoved}};
      return error;
    }
    folder = std::move(next);
    folder_name = path.substr(0, end);
    begin = end + 1;
  }
}

}  // namespace

Result<std::optional<LocationFault>> find_location_fault(NativeHandle verified_file, std::string& checked_name) {
  struct stat file;
  if (::fstat(verified_file, &file) != 0) return last_error();
  const unsigned long service_uid = ::geteuid();
  std::string path;
  const Result<std::optional<LocationFault>> folders = walk_to(
      verified_file, file,
      [&](int fd, const struct stat& st) -> Result<std::optional<std::string>> {
        const Result<Ownership> owner = ownership(fd, st);
        if (!owner) return owner.error();
        return location_problem(*owner, service_uid);
      },
      path);
  if (!folders || *folders) return folders;
  const Result<Ownership> owner = ownership(verified_file, file);
  if (!owner) return owner.error();
  if (std::optional<std::string> problem = location_problem(*owner, service_uid)) {
    return std::optional<LocationFault>{{shown_name(path), std::move(*problem)}};
  }
  // The name as the kernel gave it, bytes and all: it is what the program is told it is.
  checked_name = std::move(path);
  return std::optional<LocationFault>{};
}

Result<bool> readable_by_every_account(NativeHandle file) {
  struct stat st;
  if (::fstat(file, &st) != 0) return last_error();
  if ((st.st_mode & S_IROTH) == 0) return false;
  // Reading a file takes reaching it: every folder on its way must let others search it. With an
  // access list the bits for others are its entry for others; a named entry grants only the
  // accounts it names, so it cannot make the file reachable to every account.
  std::string path;
  const Result<std::optional<LocationFault>> unreachable = walk_to(
      file, st,
      [](int, const struct stat& folder) -> Result<std::optional<std::string>> {
        if ((folder.st_mode & S_IXOTH) != 0) return std::optional<std::string>{};
        return std::optional<std::string>{"others cannot search it"};
      },
      path);
  if (!unreachable) return unreachable.error();
  // A file that has no name any more, or another one, is no file every account may reach.
  return !*unreachable;
}

}  // namespace qh::os
