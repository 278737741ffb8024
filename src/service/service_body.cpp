#include "service/service_body.hpp"

#include <system_error>

#include "os/console.hpp"
#include "os/fatal.hpp"
#include "managed/audit_log.hpp"
#include "service/handlers.hpp"
#include "transport/server.hpp"
#include "service/runtime.hpp"

namespace qh::service {

std::optional<int> run_service(const std::function<bool()>& report_running) {
  install_failure_policy();
  std::optional<Runtime> runtime;
  try {
    runtime.emplace(runtime_worker_count());
  } catch (const std::system_error&) {
    return std::nullopt;  // the runtime cannot be built: no report, no control API
  }
  // The audit records' writer, there before any request.
  managed::open_audit_log();
  if (!report_running()) return std::nullopt;
  const std::optional<transport::ServeFailure> failure =
      transport::run_control_api(runtime->loops(), managed_process_handlers());
  if (!failure) return std::nullopt;  // the loops were torn down under it, which only tests do
  // The journal keeps it on Linux; under the Windows service control manager there is no
  // standard error, and the stopped report carries the code instead.
  os::write_stderr(failure->text + "\n");
  return failure->code;
}

}  // namespace qh::service
