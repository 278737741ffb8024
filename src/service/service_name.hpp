#pragma once

#include <string_view>

namespace qh::service {

// The name the service is registered under with the service manager.
inline constexpr std::string_view kServiceName = "QuorvelHelperService";

}  // namespace qh::service
