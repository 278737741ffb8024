#include <windows.h>

#include "os/system.hpp"

namespace qh::os {

std::size_t logical_processor_count() {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

void raise_descriptor_limit() {}

}  // namespace qh::os
