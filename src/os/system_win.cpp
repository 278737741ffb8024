#include <windows.h>

#include <cstdint>

#include "os/system.hpp"

namespace qh::os {

std::size_t logical_processor_count() {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

void raise_descriptor_limit() {}

std::size_t descriptor_limit() { return SIZE_MAX; }

}  // namespace qh::os
