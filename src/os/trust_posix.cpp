#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>

#include "common/utf.hpp"
#include "os/error.hpp"
#include "os/trust.hpp"

namespace qh::os {

std::optional<std::string> location_problem(LocationRole role, const Ownership& owner, unsigned long service_uid) {
  // The owner may change the mode at will, so only the owner decides first.
  if (owner.uid != 0 && owner.uid != service_uid) {
    return "it is owned by another account (uid " + std::to_string(owner.uid) + ")";
  }
  // Others may add entries to a sticky folder, as to /tmp, but not rename or remove the entries
  // of other owners: a folder of ours below it stays where it is. The program's own folder is
  // not allowed that: an entry added beside the program is what it would load.
  if (role == LocationRole::folder_above && (owner.mode & S_ISVTX) != 0) return std::nullopt;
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

// The path the kernel knows the descriptor by (no symbolic links, no "." or "..").
Result<std::string> descriptor_path(int fd) {
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink(descriptor_link(fd).c_str(), path.data(), path.size());
  if (n < 0) return last_error();
  if (static_cast<std::size_t>(n) >= path.size()) return Error{ENAMETOOLONG};
  path.resize(static_cast<std::size_t>(n));
  return path;
}

constexpr const char* kMoved = "it was moved or replaced while it was checked";

bool moved(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

}  // namespace

Result<std::optional<LocationFault>> find_location_fault(NativeHandle verified_file) {
  struct stat file;
  if (::fstat(verified_file, &file) != 0) return last_error();
  Result<std::string> path = descriptor_path(verified_file);
  if (!path) return path.error();
  // Each folder is opened below the one checked before it, never following a link, and checked
  // through its own descriptor; the last step must reach the verified file itself. A folder that
  // passed can be changed only by trusted accounts, so the next step is what it was.
  if (path->empty() || path->front() != '/' || path->back() == '/') {
    return std::optional<LocationFault>{{shown_name(*path), kMoved}};
  }
  const unsigned long service_uid = ::geteuid();
  OwnedHandle folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return last_error();
  std::string folder_name = "/";
  std::size_t begin = 1;  // where the next name begins
  for (;;) {
    const std::size_t end = path->find('/', begin);
    const bool last = end == std::string::npos;
    struct stat st;
    if (::fstat(folder.get(), &st) != 0) return last_error();
    const Result<Ownership> owner = ownership(folder.get(), st);
    if (!owner) return owner.error();
    const LocationRole role = last ? LocationRole::folder : LocationRole::folder_above;
    if (std::optional<std::string> problem = location_problem(role, *owner, service_uid)) {
      return std::optional<LocationFault>{{shown_name(folder_name), std::move(*problem)}};
    }
    const std::string name = path->substr(begin, last ? std::string::npos : end - begin);
    if (last) {
      struct stat entry;
      if (::fstatat(folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        const Error error = last_error();
        if (moved(error.code)) return std::optional<LocationFault>{{shown_name(*path), kMoved}};
        return error;
      }
      if (entry.st_dev != file.st_dev || entry.st_ino != file.st_ino) {
        return std::optional<LocationFault>{{shown_name(*path), kMoved}};
      }
      break;
    }
    OwnedHandle next(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const Error error = last_error();
      if (moved(error.code)) return std::optional<LocationFault>{{shown_name(path->substr(0, end)), kMoved}};
      return error;
    }
    folder = std::move(next);
    folder_name = path->substr(0, end);
    begin = end + 1;
  }
  const Result<Ownership> owner = ownership(verified_file, file);
  if (!owner) return owner.error();
  if (std::optional<std::string> problem = location_problem(LocationRole::file, *owner, service_uid)) {
    return std::optional<LocationFault>{{shown_name(*path), std::move(*problem)}};
  }
  return std::optional<LocationFault>{};
}

Result<bool> readable_by_every_account(NativeHandle file) {
  struct stat st;
  if (::fstat(file, &st) != 0) return last_error();
  return (st.st_mode & S_IROTH) != 0;
}

}  // namespace qh::os
