#include "service/service_body.hpp"

#include <system_error>

#include "os/fatal.hpp"
#include "service/handlers.hpp"
#include "transport/server.hpp"
#include "service/runtime.hpp"

namespace qh {

void run_service(const std::function<bool()>& report_running) {
  install_failure_policy();
  std::optional<Runtime> runtime;
  try {
    runtime.emplace(runtime_worker_count());
  } catch (const std::system_error&) {
    return;  // the runtime cannot be built: no report, no control API
  }
  if (!report_running()) return;
  // The error text of a listener that cannot be set up is discarded, as every start-up failure is.
  (void)hub::run_control_api(runtime->loops(), hub::managed_process_handlers());
}

}  // namespace qh
