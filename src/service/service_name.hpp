#pragma once

#include <string_view>

namespace qh {

// The name the service is registered under with the service manager.
inline constexpr std::string_view kServiceName = "QuorvelHelperService";

// Hands the process to the platform's service manager and stays there for the life of the
// service; returns the process exit status when the service cannot be started (1) or has ended.
int run_service_dispatch();

}  // namespace qh
