// Opening and reading the executable a client asks to start.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/handle.hpp"
#include "os/result.hpp"

namespace qh::os {

// Opens `path` (UTF-8, used exactly as given; relative names against the service's current
// directory) for reading while no other program may write, rename or delete it. Refused: a name
// with a NUL, a file that cannot be opened, a file some program holds open for writing, anything
// that is not a regular file (a device or a pipe could be read forever; refused as an exec would
// refuse it, with an access error, and on Linux without ever being opened: it is found through an
// O_PATH descriptor first), and a file whose bytes another machine serves (see below).
// On Linux the file's mount must also be one of the service's own mount namespace's (another
// namespace, such as one an unprivileged user made in a user namespace and hands over as
// /proc/PID/root/..., can hold any mount), and an overlay counts as local only when each of its
// layers does.
Result<OwnedHandle> open_for_verification(std::string_view path);

// Whether the bytes of files on this file system are the local kernel's own, so that what was
// hashed is what an exec then maps. A network or user-space file system (NFS, SMB, 9p, FUSE …)
// can answer the hash with one content and the exec with another: its files are refused.
#ifdef _WIN32
// From FILE_FS_DEVICE_INFORMATION of the file's volume.
bool volume_content_is_local(unsigned long device_type, unsigned long characteristics);
#else
// From the f_type that fstatfs reports for the file.
bool file_system_content_is_local(unsigned long magic);

// One line of /proc/self/mountinfo, as far as verification needs it; nullopt for a line of
// another shape.
struct MountInfo {
  unsigned long long id;      // the mount's id (statx's stx_mnt_id)
  std::string super_options;  // the file system's own options, escapes as the kernel wrote them
};
std::optional<MountInfo> parse_mountinfo_line(std::string_view line);

// The layers of an overlay named in its super options: each lower layer, then the upper one, with
// the kernel's and overlayfs's escapes undone. Empty when none is named.
std::vector<std::string> overlay_layers(std::string_view super_options);
#endif

// Whether an open_for_verification failure refused the path for what it names or where the file's
// bytes come from (a network or device name, a network, user-space or foreign-namespace mount)
// rather than for the file itself: the audit record's "path kind".
bool refused_for_path_kind(int code);

// The opened file's own name, as the audit record shows the path that was checked (on Linux also
// the path that the checks of its folders walk): every link and `..` on the client's way to it
// resolved (Linux: /proc/self/fd's link; Windows: the final path, without the \\?\ prefix where
// a drive letter follows).
Result<std::string> opened_file_name(NativeHandle file);

// One blocking read: the count read, or 0 at the end of the file.
Result<std::size_t> read_file(NativeHandle file, void* buffer, std::size_t size);

// The buffer a verification reads its file into: a mapping of its own, written through (every
// page present) when it is made. On Linux a fork leaves it out of the child (MADV_DONTFORK), so
// that no fork write-protects it: a write to a write-protected page faults, and a fault may wait
// for the address space's lock, which a thread at the lowest priority then holds for as long as
// it waits for the processor. Empty (data() null, error() the system's code) when it cannot be
// had.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t size);
  ~ReadBuffer();
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  int error() const { return error_; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  int error_ = 0;
};

}  // namespace qh::os
