#include <unistd.h>

#include <cerrno>

#include "os/error.hpp"
#include "os/handle.hpp"

namespace qh::os {

void OwnedHandle::reset(NativeHandle h) {
  if (is_valid(handle_)) ::close(handle_);
  handle_ = is_valid(h) ? h : invalid();
}

Result<std::size_t> read_handle(NativeHandle h, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(h, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

}  // namespace qh::os
