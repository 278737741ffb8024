#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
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
  // other machines write. Overlayfs is allowed only as far as its layers are: each is checked
  // against this list as well (mount_is_ours_and_local).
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

namespace {

constexpr std::uint32_t kOverlayMagic = 0x794C7630;

// The kernel writes space, tab, newline and backslash in mountinfo (and the comma in super
// options) as a backslash and three octal digits.
std::string octal_unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto octal = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '7'; };
    if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Overlayfs's own syntax for a list of layers: ':' between layers ("::" before data-only ones),
// a backslash before a ':' or a backslash that belongs to a name.
void append_layer_list(std::string_view list, std::vector<std::string>& layers) {
  std::string layer;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '\\' && i + 1 < list.size()) {
      layer.push_back(list[++i]);
    } else if (list[i] == ':') {
      if (!layer.empty()) layers.push_back(std::move(layer));
      layer.clear();
    } else {
      layer.push_back(list[i]);
    }
  }
  if (!layer.empty()) layers.push_back(std::move(layer));
}

}  // namespace

std::optional<MountInfo> parse_mountinfo_line(std::string_view line) {
  // id parent major:minor root mount-point options [optional fields…] - type source super-options
  std::vector<std::string_view> fields;
  for (std::size_t at = 0; at <= line.size();) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() < 10) return std::nullopt;
  const auto separator = std::find(fields.begin() + 6, fields.end(), "-");
  if (fields.end() - separator != 4) return std::nullopt;
  unsigned long long id = 0;
  const std::string_view id_text = fields[0];
  const auto [end, error] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  if (error != std::errc{} || end != id_text.data() + id_text.size()) return std::nullopt;
  return MountInfo{id, std::string(separator[3])};
}

std::vector<std::string> overlay_layers(std::string_view super_options) {
  std::vector<std::string> layers;
  // A comma in a value is escaped, so every comma ends an option.
  for (std::size_t at = 0; at <= super_options.size();) {
    const std::size_t end = std::min(super_options.find(',', at), super_options.size());
    const std::string_view option = super_options.substr(at, end - at);
    at = end + 1;
    for (const std::string_view key : {"lowerdir=", "upperdir="}) {
      if (option.starts_with(key)) append_layer_list(octal_unescaped(option.substr(key.size())), layers);
    }
  }
  return layers;
}

namespace {

Result<std::string> read_from_start(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return last_error();
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<std::string> read_whole(const char* name) {
  OwnedHandle fd(::open(name, O_RDONLY | O_CLOEXEC));
  if (!fd) return last_error();
  return read_from_start(fd.get());
}

using MountTable = std::vector<MountInfo>;

// The mounts of the service's own namespace. Generating the table costs the kernel more than the
// rest of a verification's checks together, so it is read again only when it changed: a poll of
// an open mountinfo reports every mount and unmount in the namespace since the previous poll.
// The poll comes before the read, so the table is never older than the poll, and the mount of a
// descriptor opened before it (which stays mounted, with its id, while the descriptor is open)
// is in it if it is one of ours.
Result<std::shared_ptr<const MountTable>> own_mounts() {
  static std::mutex mutex;
  static OwnedHandle source;
  static std::shared_ptr<const MountTable> table;
  const std::lock_guard lock(mutex);
  if (!source) {
    source = OwnedHandle(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!source) return last_error();
    table.reset();
  }
  pollfd changed{source.get(), POLLPRI, 0};
  if (::poll(&changed, 1, 0) < 0) return last_error();
  if (table && (changed.revents & (POLLERR | POLLPRI)) == 0) return table;
  const Result<std::string> text = read_from_start(source.get());
  if (!text) return text.error();
  auto mounts = std::make_shared<MountTable>();
  for (std::size_t at = 0; at < text->size();) {
    const std::size_t end = std::min(text->find('\n', at), text->size());
    if (std::optional<MountInfo> mount = parse_mountinfo_line(std::string_view(*text).substr(at, end - at))) {
      mounts->push_back(std::move(*mount));
    }
    at = end + 1;
  }
  table = std::move(mounts);
  return table;
}

// The id of the mount a descriptor's file lies on: from statx, or where the kernel does not
// report it there (before Linux 5.8), from the descriptor's fdinfo, which has it since 3.15.
Result<unsigned long long> mount_id(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &stx) == 0 &&
      (stx.stx_mask & STATX_MNT_ID) != 0) {
    return static_cast<unsigned long long>(stx.stx_mnt_id);
  }
  const Result<std::string> info = read_whole(("/proc/self/fdinfo/" + std::to_string(fd)).c_str());
  if (!info) return info.error();
  const std::size_t at = info->find("\nmnt_id:");
  if (at == std::string::npos) return Error{ENOTSUP};
  return std::strtoull(info->c_str() + at + 8, nullptr, 10);
}

// Whether the file behind `fd`, on a file system of type `type` (its fstatfs f_type), lies on one
// of `mounts` (the service's own namespace's), and, for an overlay, whether each layer does and
// is local in turn. Overlays of overlays are followed a few levels deep; deeper ones are refused.
Result<bool> mount_is_ours_and_local(int fd, std::uint32_t type, const std::vector<MountInfo>& mounts, int depth) {
  const Result<unsigned long long> id = mount_id(fd);
  if (!id) return id.error();
  const auto mount = std::find_if(mounts.begin(), mounts.end(), [&](const MountInfo& m) { return m.id == *id; });
  if (mount == mounts.end()) return false;
  if (type != kOverlayMagic) return true;
  const std::vector<std::string> layers = overlay_layers(mount->super_options);
  if (depth >= 4 || layers.empty()) return false;
  for (const std::string& layer : layers) {
    // A relative layer was named against the mounting process's directory, which is not known
    // here; and the layers of a mount made elsewhere are names in another namespace.
    if (layer.front() != '/') return false;
    OwnedHandle layer_fd(::open(layer.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!layer_fd) return false;
    struct statfs layer_fs;
    if (::fstatfs(layer_fd.get(), &layer_fs) != 0) return last_error();
    if (!file_system_content_is_local(static_cast<unsigned long>(layer_fs.f_type))) return false;
    const Result<bool> local =
        mount_is_ours_and_local(layer_fd.get(), static_cast<std::uint32_t>(layer_fs.f_type), mounts, depth + 1);
    if (!local || !*local) return local;
  }
  return true;
}

Result<bool> mount_is_ours_and_local(int fd, std::uint32_t type) {
  const Result<std::shared_ptr<const MountTable>> mounts = own_mounts();
  if (!mounts) return mounts.error();
  return mount_is_ours_and_local(fd, type, **mounts, 0);
}

}  // namespace

Result<OwnedHandle> open_for_verification(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Error{EINVAL};
  const std::string name(path);
  // Found without being opened: an O_PATH descriptor reaches no driver. Opening a device can act
  // (a watchdog that nobody holds arms, a serial line resets what hangs on it, a tape rewinds) and
  // opening a FIFO can wake its writer, so only a regular file is opened for reading, and then
  // through the descriptor's own link in /proc, which opens this very file whatever its name
  // leads to by now.
  OwnedHandle found(::open(name.c_str(), O_PATH | O_CLOEXEC));
  if (!found) return last_error();
  struct stat st;
  if (::fstat(found.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return Error{EACCES};
  // Non-blocking, so that a write lease another program holds refuses the open instead of
  // holding it until the lease is broken.
  OwnedHandle fd(::open(("/proc/self/fd/" + std::to_string(found.get())).c_str(),
                        O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return last_error();
  found.reset();
  struct statfs fs;
  if (::fstatfs(fd.get(), &fs) != 0) return last_error();
  if (!file_system_content_is_local(static_cast<unsigned long>(fs.f_type))) return Error{EREMOTE};
  const Result<bool> ours = mount_is_ours_and_local(fd.get(), static_cast<std::uint32_t>(fs.f_type));
  if (!ours) return ours.error();
  if (!*ours) return Error{EREMOTE};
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

ReadBuffer::ReadBuffer(std::size_t size) {
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    error_ = errno;
    return;
  }
  // Where the kernel refuses, the buffer still serves; only a fork meanwhile costs faults.
  static_cast<void>(::madvise(mapped, size, MADV_DONTFORK));
  data_ = static_cast<unsigned char*>(mapped);
  size_ = size;
  std::fill(data_, data_ + size_, 0);
}

ReadBuffer::~ReadBuffer() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

bool refused_for_path_kind(int code) { return code == EREMOTE; }

Result<std::string> opened_file_name(NativeHandle file) {
  const std::string link = "/proc/self/fd/" + std::to_string(file);
  std::string name(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), name.data(), name.size());
    if (n < 0) return last_error();
    if (static_cast<std::size_t>(n) < name.size()) {
      name.resize(static_cast<std::size_t>(n));
      return name;
    }
    name.resize(name.size() * 2);
  }
}

}  // namespace qh::os
