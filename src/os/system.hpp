// Facts about the machine the service runs on.
#pragma once

#include <cstddef>

#include "os/result.hpp"

namespace qh::os {

// The number of logical processors the system reports (GetSystemInfo, sysconf); may be 0.
std::size_t logical_processor_count();

// Raises the soft limit on open descriptors to the hard limit: service managers start services
// with a soft limit of 1,024, which many idle clients would use up before any other bound of the
// service is reached. Nothing to do on Windows, which has no such limit on sockets. The managed
// program gets the limit the service started with back (launch_process): a program may use
// select(), which cannot take descriptors past 1,024.
void raise_descriptor_limit();

// The most descriptors the process may hold now (its soft limit, after raise_descriptor_limit);
// SIZE_MAX where there is no such limit (Windows sockets, an unlimited soft limit).
std::size_t descriptor_limit();

// Has the system refuse, for this process, to follow junctions and other redirections that were
// made by accounts other than administrators (Windows' redirection trust policy), where the
// system has that policy; on POSIX nothing changes. Call once at service start. Fails with the
// system's error where the policy cannot be set.
Result<void> enforce_redirection_trust();

#ifndef _WIN32
// The soft limit the service started with, when raise_descriptor_limit changed it; else 0.
unsigned long long original_descriptor_soft_limit();
#endif

}  // namespace qh::os
