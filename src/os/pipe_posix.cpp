#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "os/pipe.hpp"

namespace qh::os {

std::optional<Pipe> create_stderr_pipe() {
  int fds[2];
  // Both ends close on exec: the child receives the write end as descriptor 2 by dup2, which
  // clears the flag on the copy only.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{OwnedHandle(fds[0]), OwnedHandle(fds[1])};
}

ReadResult read_pipe(NativeHandle read_end, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(read_end, buffer, size);
    if (n > 0) return {ReadStatus::data, static_cast<std::size_t>(n)};
    if (n == 0) return {ReadStatus::end, 0};
    if (errno == EINTR) continue;
    return {ReadStatus::error, 0};
  }
}

}  // namespace qh::os
