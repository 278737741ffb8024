#include <winsock2.h>
#include <windows.h>

#include "os/error.hpp"
#include "os/socket.hpp"

namespace qh::os {

Result<void> make_socket_not_inheritable(NativeSocket s) {
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) return last_error();
  return {};
}

bool reuse_address_is_safe() { return false; }

bool readiness_wait_is_cheap() { return false; }

}  // namespace qh::os
