#include <windows.h>

#include "os/error.hpp"
#include "os/pipe.hpp"

namespace qh::os {

Result<Pipe> create_stderr_pipe() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) return last_error();
  Pipe pipe{OwnedHandle(read_end), OwnedHandle(write_end)};
  // Only the write end is for the child. The code is taken before `pipe` closes both ends.
  if (!::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) return last_error();
  return pipe;
}

Result<std::size_t> read_pipe(NativeHandle read_end, void* buffer, std::size_t size) {
  Result<std::size_t> n = read_handle(read_end, buffer, size);
  if (!n && (n.error().code == ERROR_BROKEN_PIPE || n.error().code == ERROR_NO_DATA)) return std::size_t{0};
  return n;
}

}  // namespace qh::os
