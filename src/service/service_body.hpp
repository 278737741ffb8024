// What the service does once its host has started it, the same on every platform.
#pragma once

#include <functional>

namespace qh {

// Builds the runtime, lets the host register and report (`report_running` returns false on
// failure), then runs the control API until its accept loop ends. Every failure is discarded:
// nothing is written anywhere. Returns when the service body has ended and the runtime is down.
void run_service(const std::function<bool()>& report_running);

}  // namespace qh
