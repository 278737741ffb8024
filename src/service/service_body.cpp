#include "service/service_body.hpp"

#include <algorithm>
#include <system_error>

#include "os/console.hpp"
#include "os/error.hpp"
#include "os/fatal.hpp"
#include "managed/audit_log.hpp"
#include "service/handlers.hpp"
#include "transport/build_constants.hpp"
#include "transport/server.hpp"
#include "service/runtime.hpp"

namespace qh::service {
namespace {

// A test build: one whose control port is not the real one (every test tree has its own).
constexpr bool kTestSeams = !transport::build::kRealControlPort;

}  // namespace

std::optional<int> run_service(const HostReports& host, std::span<const std::string> start_arguments) {
  install_failure_policy();
  std::optional<Runtime> runtime;
  try {
    if (kTestSeams && std::find(start_arguments.begin(), start_arguments.end(), kRuntimeSeamArgument) !=
                          start_arguments.end()) {
      throw std::system_error(kRuntimeSeamError, std::system_category());
    }
    runtime.emplace(runtime_worker_count());
  } catch (const std::system_error& error) {
    os::write_stderr("error building the runtime: " + os::error_text(error.code().value()) + "\n");
    return error.code().value();
  }
  // The audit records' writer, there before any request.
  managed::open_audit_log();
  transport::ServerHooks hooks;
  hooks.listening = host.running;
  const std::optional<transport::ServeFailure> failure =
      transport::run_control_api(runtime->loops(), managed_process_handlers(), std::move(hooks));
  if (host.serving_ends) host.serving_ends();
  if (!failure) return std::nullopt;  // the loops were torn down under it, which only tests do
  // The journal keeps it on Linux; under the Windows service control manager there is no
  // standard error, and the stopped report carries the code instead.
  os::write_stderr(failure->text + "\n");
  return failure->code;
}

}  // namespace qh::service
