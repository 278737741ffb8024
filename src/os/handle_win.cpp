#include <windows.h>

#include "os/error.hpp"
#include "os/handle.hpp"

namespace qh::os {

void OwnedHandle::reset(NativeHandle h) {
  if (is_valid(handle_)) ::CloseHandle(handle_);
  handle_ = is_valid(h) ? h : invalid();
}

Result<std::size_t> read_handle(NativeHandle h, void* buffer, std::size_t size) {
  DWORD n = 0;
  const DWORD want = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
  if (!::ReadFile(h, buffer, want, &n, nullptr)) return last_error();
  return std::size_t{n};
}

}  // namespace qh::os
