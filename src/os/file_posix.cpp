#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

#include "os/error.hpp"
#include "os/file.hpp"

namespace qh::os {

bool file_system_content_is_local(unsigned long magic) {
  // An allow list, so that a file system not named here is refused rather than trusted: disk
  // file systems whose blocks only this kernel writes, memory file systems, and read-only images.
  // Left out on purpose: network file systems (NFS, SMB/CIFS, 9p, Ceph, AFS, Coda), FUSE (its
  // daemon, which any user may run through fusermount, answers every read as it likes; virtiofs
  // reports itself as FUSE too), and cluster file systems on shared disks (GFS2, OCFS2), which
  // other machines write. Overlayfs is allowed: its layers are the container's own local
  // directories in every common set-up.
  static constexpr std::array<std::uint32_t, 21> kLocal = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683E,  // btrfs
      0xF2F52010,  // f2fs
      0x2FC12FC1,  // zfs
      0xCA451A4E,  // bcachefs
      0x3153464A,  // jfs
      0x52654973,  // reiserfs
      0x3434,      // nilfs2
      0x4D44,      // vfat
      0x2011BAB0,  // exfat
      0x5346544E,  // ntfs, ntfs3
      0x482B,      // hfsplus
      0x01021994,  // tmpfs
      0x858458F6,  // ramfs
      0x794C7630,  // overlayfs
      0x73717368,  // squashfs
      0xE0F5E1E2,  // erofs
      0x9660,      // iso9660
      0x15013346,  // udf
      0x28CD3D45,  // cramfs
  };
  // f_type is a signed word; the magic numbers are 32-bit patterns.
  const auto value = static_cast<std::uint32_t>(magic);
  return std::find(kLocal.begin(), kLocal.end(), value) != kLocal.end();
}

Result<OwnedHandle> open_for_verification(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Error{EINVAL};
  const std::string name(path);
  // Non-blocking, so that opening a FIFO cannot hang; the type check below refuses it anyway.
  OwnedHandle fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return last_error();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return Error{EACCES};
  struct statfs fs;
  if (::fstatfs(fd.get(), &fs) != 0) return last_error();
  if (!file_system_content_is_local(static_cast<unsigned long>(fs.f_type))) return Error{EREMOTE};
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return last_error();
  // A read lease keeps the file as hashed until the launch: another program's open for writing
  // (or truncation) waits for the lease to go, which happens when this descriptor is closed.
  // It cannot be had while some program holds the file open for writing: refuse then. Where the
  // kernel does not grant leases to this account (a file of another user, without CAP_LEASE) or
  // the file system has none, the launch still runs the very file that was hashed, through this
  // descriptor, so renaming or replacing the path cannot swap it.
  // The kernel tells a lease holder of a waiting writer with SIGIO, whose default action would
  // end the process; the lease is released by closing the descriptor, not by the signal.
  static std::once_flag ignore_lease_breaks;
  std::call_once(ignore_lease_breaks, [] { ::signal(SIGIO, SIG_IGN); });
  if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) != 0 && errno == EAGAIN) return last_error();
  return fd;
}

Result<std::size_t> read_file(NativeHandle file, void* buffer, std::size_t size) {
  return read_handle(file, buffer, size);
}

}  // namespace qh::os
