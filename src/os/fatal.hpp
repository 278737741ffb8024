// The one failure policy: a fault the service cannot contain (an exception out of a handler, a
// framing layer or the accept loop, memory exhaustion, a broken invariant) ends the process at
// once, with one line on standard error, so that the service manager sees it end (and can
// restart it) instead of a process that no longer serves. Every boundary calls this one place.
#pragma once

#include <exception>
#include <string_view>

namespace qh {

// The exit status of a process ended by a fault (EX_SOFTWARE).
inline constexpr int kFatalExitStatus = 70;

// Writes "quorvel-helper: fatal error in WHERE: WHAT" and ends the process without unwinding.
[[noreturn]] void end_service(std::string_view where, std::string_view what) noexcept;
[[noreturn]] void end_service(std::string_view where, const std::exception_ptr& error) noexcept;

// Sends std::terminate (an exception out of a noexcept function, such as a callback that
// nghttp2 calls, or out of a thread) to the same end. Called once at start-up.
void install_failure_policy() noexcept;

// The completion of a task that no one waits for: an exception that ended it ends the service.
struct EndOnException {
  std::string_view where;
  void operator()(const std::exception_ptr& error) const noexcept {
    if (error) end_service(where, error);
  }
};

}  // namespace qh
