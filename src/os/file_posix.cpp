#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "os/file.hpp"

namespace qh::os {

std::optional<OwnedHandle> open_for_verification(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string name(path);
  // Non-blocking, so that opening a FIFO cannot hang; the type check below refuses it anyway.
  OwnedHandle fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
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
  if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) != 0 && errno == EAGAIN) return std::nullopt;
  return fd;
}

ReadResult read_file(NativeHandle file, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(file, buffer, size);
    if (n > 0) return {ReadStatus::data, static_cast<std::size_t>(n)};
    if (n == 0) return {ReadStatus::end, 0};
    if (errno == EINTR) continue;
    return {ReadStatus::error, 0};
  }
}

}  // namespace qh::os
