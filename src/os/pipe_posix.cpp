#include <fcntl.h>
#include <unistd.h>

#include "os/error.hpp"
#include "os/pipe.hpp"

namespace qh::os {

Result<Pipe> create_stderr_pipe() {
  int fds[2];
  // Both ends close on exec: the child receives the write end as descriptor 2 by dup2, which
  // clears the flag on the copy only.
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
  return Pipe{OwnedHandle(fds[0]), OwnedHandle(fds[1])};
}

Result<std::size_t> read_pipe(NativeHandle read_end, void* buffer, std::size_t size) {
  return read_handle(read_end, buffer, size);
}

}  // namespace qh::os
