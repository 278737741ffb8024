// The one owner type for operating-system handles (a HANDLE on Windows, a descriptor on POSIX).
#pragma once

#include <cstddef>
#include <utility>

#include "os/result.hpp"

namespace qh::os {

#ifdef _WIN32
using NativeHandle = void*;  // HANDLE
#else
using NativeHandle = int;
#endif

// Move-only owner of one handle: the destructor closes it. Null and INVALID_HANDLE_VALUE on
// Windows, and -1 on POSIX, are the single "no handle" state.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(NativeHandle h) : handle_(is_valid(h) ? h : invalid()) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  NativeHandle get() const { return handle_; }
  explicit operator bool() const { return is_valid(handle_); }

  // Gives ownership away; the caller closes the handle.
  [[nodiscard]] NativeHandle release() { return std::exchange(handle_, invalid()); }

  void reset(NativeHandle h = invalid());

  static NativeHandle invalid() {
#ifdef _WIN32
    return nullptr;
#else
    return -1;
#endif
  }
  static bool is_valid(NativeHandle h) {
#ifdef _WIN32
    return h != nullptr && h != reinterpret_cast<void*>(-1);
#else
    return h >= 0;
#endif
  }

 private:
  NativeHandle handle_ = invalid();
};

// One blocking read of at most `size` bytes: the count read (0 at the end of the stream) or the
// system's error, as the system reports it. read_file and read_pipe say which errors end a stream.
Result<std::size_t> read_handle(NativeHandle h, void* buffer, std::size_t size);

}  // namespace qh::os
