// What the service does once its host has started it, the same on every platform.
#pragma once

#include <functional>
#include <optional>

namespace qh::service {

// The exit status of a service process whose control API has failed.
inline constexpr int kServeFailureExitStatus = 1;

// Builds the runtime, lets the host register and report (`report_running` returns false on
// failure), then runs the control API until it fails: its listener cannot be set up, or its accept
// loop has ended. Then the failure's line goes to standard error and its system error code is
// returned, for the host to tell the service manager; the runtime is down by then. A failure
// before the control API runs (the runtime, the registration or the report) returns nothing and
// is told nowhere: there is no report to correct.
std::optional<int> run_service(const std::function<bool()>& report_running);

}  // namespace qh::service
