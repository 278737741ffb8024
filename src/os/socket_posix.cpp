#include <fcntl.h>

#include "os/error.hpp"
#include "os/socket.hpp"

namespace qh::os {

Result<void> make_socket_not_inheritable(NativeSocket s) {
  const int flags = ::fcntl(s, F_GETFD);
  if (flags < 0 || ::fcntl(s, F_SETFD, flags | FD_CLOEXEC) < 0) return last_error();
  return {};
}

bool reuse_address_is_safe() { return true; }

bool readiness_wait_is_cheap() { return true; }

}  // namespace qh::os
