#include <unistd.h>

#include "os/system.hpp"

namespace qh::os {

std::size_t logical_processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace qh::os
