#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>

#include "os/system.hpp"

namespace qh::os {

std::size_t logical_processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

namespace {
unsigned long long original_soft_limit = 0;
}  // namespace

void raise_descriptor_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t original = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) original_soft_limit = original;
}

std::size_t descriptor_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(limit.rlim_cur);
}

Result<void> enforce_redirection_trust() { return {}; }

unsigned long long original_descriptor_soft_limit() { return original_soft_limit; }

}  // namespace qh::os
