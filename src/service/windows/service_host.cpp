// The Windows service host: dispatcher, service main, control handler and the status reports.
#include <windows.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "os/console.hpp"
#include "os/error.hpp"
#include "os/system.hpp"
#include "service/service_body.hpp"
#include "service/service_host.hpp"
#include "service/service_name.hpp"
#include "service/startup_error.hpp"
#include "service/windows/control_handler.hpp"

namespace qh::service {
namespace windows {

namespace {

// For the stopped report that ends the service (the stop control's, or the control API's
// failure's). Set before the running report, and so before the first control can come.
std::atomic<SERVICE_STATUS_HANDLE> g_status_handle{nullptr};

bool register_and_report_running() {
  auto name = to_service_name_utf16(kServiceName);
  if (!std::holds_alternative<std::u16string>(name)) return false;
  SERVICE_STATUS_HANDLE status_handle = ::RegisterServiceCtrlHandlerExW(
      reinterpret_cast<LPCWSTR>(std::get<std::u16string>(name).c_str()), &control_handler,
      &g_status_handle);
  if (status_handle == nullptr) return false;
  g_status_handle = status_handle;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_RUNNING;
  status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  status.dwWin32ExitCode = NO_ERROR;
  return ::SetServiceStatus(status_handle, &status) != FALSE;
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
  // Start arguments change nothing; they are kept only for the life of the service main.
  const std::vector<std::wstring> arguments(argv, argv + argc);
  if (const os::Result<void> trust = os::enforce_redirection_trust(); !trust) {
    os::write_stderr("The redirection trust policy cannot be set (" + os::error_text(trust.error().code) +
                     "): links on the way to a program are judged by the service alone\n");
  }
  const std::optional<int> failure = run_service(&register_and_report_running);
  // The control API has failed: the service control manager shows the service stopped with the
  // failure's system error code (10048 for a port held by another program), not running with
  // nothing behind it; then the process ends.
  if (failure) {
    report_stopped(g_status_handle, static_cast<DWORD>(*failure));
    ::ExitProcess(kServeFailureExitStatus);
  }
}

}  // namespace
}  // namespace windows

int run_service_dispatch() {
  auto name = to_service_name_utf16(kServiceName);
  StartupError error;
  if (auto* wide = std::get_if<std::u16string>(&name)) {
    SERVICE_TABLE_ENTRYW table[2] = {
        {reinterpret_cast<LPWSTR>(wide->data()), &windows::service_main},
        {nullptr, nullptr},
    };
    // The call returns once the service has reported itself stopped (the stop control): the
    // process ends at once, as the stop always did, with nothing unwound under threads that
    // still run (the control API, the blocking pool, the output readers).
    if (::StartServiceCtrlDispatcherW(table)) ::ExitProcess(0);
    error = Winapi{static_cast<int>(::GetLastError())};
  } else {
    error = std::get<ArgumentHasNulByte>(name);
  }
  os::write_stderr(failure_line(error));
  return 1;
}

}  // namespace qh::service
