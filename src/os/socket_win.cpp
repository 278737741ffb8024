#include <winsock2.h>
#include <windows.h>

#include "os/socket.hpp"

namespace qh::os {

int make_socket_not_inheritable(NativeSocket s) {
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) {
    return static_cast<int>(::GetLastError());
  }
  return 0;
}

bool reuse_address_is_safe() { return false; }

}  // namespace qh::os
