#include "os/fatal.hpp"

#include <cstdlib>
#include <new>
#include <string>

#include "os/console.hpp"

namespace qh {

void end_service(std::string_view where, std::string_view what) noexcept {
  // The line is built without allocating where it can be: the fault may be memory exhaustion.
  char line[512];
  std::size_t n = 0;
  auto put = [&](std::string_view part) {
    for (const char c : part) {
      if (n + 1 < sizeof line) line[n++] = c == '\n' ? ' ' : c;
    }
  };
  put("quorvel-helper: fatal error in ");
  put(where);
  put(": ");
  put(what);
  line[n++] = '\n';
  os::write_stderr(std::string_view(line, n));
  std::_Exit(kFatalExitStatus);
}

void end_service(std::string_view where, const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    end_service(where, "out of memory");
  } catch (const std::exception& e) {
    end_service(where, e.what());
  } catch (...) {
    end_service(where, "an exception of unknown type");
  }
}

void install_failure_policy() noexcept {
  std::set_terminate([] {
    if (const std::exception_ptr error = std::current_exception()) end_service("a noexcept boundary", error);
    end_service("a noexcept boundary", "std::terminate was called");
  });
}

}  // namespace qh
