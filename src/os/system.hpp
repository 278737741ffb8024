// Facts about the machine the service runs on.
#pragma once

#include <cstddef>

namespace qh::os {

// The number of logical processors the system reports (GetSystemInfo, sysconf); may be 0.
std::size_t logical_processor_count();

}  // namespace qh::os
