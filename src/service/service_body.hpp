// What the service does once its host has started it, the same on every platform.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

namespace qh::service {

// The exit status of a service process whose control API has failed.
inline constexpr int kServeFailureExitStatus = 1;

// A start argument that test builds (those with a control port other than the real one) take as
// "the runtime cannot be built", failing it with kRuntimeSeamError; a real build ignores it, as it
// ignores every start argument.
inline constexpr const char* kRuntimeSeamArgument = "--test-runtime-cannot-be-built";
inline constexpr int kRuntimeSeamError = 1450;  // ERROR_NO_SYSTEM_RESOURCES

// What the service tells its host.
struct HostReports {
  // The listener is bound: the host reports the service running, and returns 0, or the system
  // error code of a report that failed (which ends the service with it). `close_listener` closes
  // the listener alone (for the stop control); the host may call it until serving_ends.
  std::function<int(std::function<void()> close_listener)> running;
  // Called before the runtime goes down: close_listener may no longer be called.
  std::function<void()> serving_ends;
};

// Builds the runtime, runs the control API, and tells the host once its listener is bound; runs
// until the control API fails (its listener cannot be set up, the running report fails, or its
// accept loop has ended). Then the failure's line goes to standard error and its system error
// code is returned, for the host to tell the service manager; the runtime is down by then. A
// runtime that cannot be built fails the same way, with its error code. Nothing when the loops
// were torn down under the control API, which only tests do.
std::optional<int> run_service(const HostReports& host, std::span<const std::string> start_arguments = {});

}  // namespace qh::service
