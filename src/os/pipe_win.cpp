#include <windows.h>

#include "os/pipe.hpp"

namespace qh::os {

std::optional<Pipe> create_stderr_pipe() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) return std::nullopt;
  Pipe pipe{OwnedHandle(read_end), OwnedHandle(write_end)};
  // Only the write end is for the child.
  if (!::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) return std::nullopt;
  return pipe;
}

ReadResult read_pipe(NativeHandle read_end, void* buffer, std::size_t size) {
  DWORD n = 0;
  const DWORD want = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
  if (::ReadFile(read_end, buffer, want, &n, nullptr)) {
    return n > 0 ? ReadResult{ReadStatus::data, n} : ReadResult{ReadStatus::end, 0};
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) return {ReadStatus::end, 0};
  return {ReadStatus::error, 0};
}

}  // namespace qh::os
