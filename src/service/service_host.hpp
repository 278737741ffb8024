// The platform's service host: windows/service_host.cpp or systemd/service_host.cpp.
#pragma once

namespace qh::service {

// Hands the process to the platform's service manager and stays there for the life of the
// service; returns the process exit status when the service cannot be started (1) or has ended.
int run_service_dispatch();

}  // namespace qh::service
