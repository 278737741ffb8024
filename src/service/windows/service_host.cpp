// The Windows service host: dispatcher, service main, control handler and the status reports.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "managed/process_slot.hpp"
#include "os/console.hpp"
#include "os/error.hpp"
#include "os/process.hpp"
#include "os/system.hpp"
#include "service/service_body.hpp"
#include "service/service_host.hpp"
#include "service/service_name.hpp"
#include "service/startup_error.hpp"
#include "service/windows/control_handler.hpp"

namespace qh::service {
namespace windows {

namespace {

// How long the service control manager is told to wait between start-pending reports: the
// runtime, the adoption of a program left running and the bind take far less.
constexpr DWORD kStartWaitHintMs = 10000;

ServiceState g_state;

// The stopped report of a service that failed, with the error that ended it; the process then
// ends with kServeFailureExitStatus when the dispatcher call returns.
void report_failed(DWORD code) {
  g_state.exit_status = kServeFailureExitStatus;
  report_status(g_state.status_handle, SERVICE_STOPPED, code);
}

// Start arguments are ASCII where a test build reads them, and read nowhere else.
std::vector<std::string> narrow_arguments(DWORD argc, LPWSTR* argv) {
  std::vector<std::string> out;
  for (DWORD i = 0; i < argc; ++i) {
    std::string a;
    for (const wchar_t* c = argv[i]; *c != L'\0'; ++c) a.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
    out.push_back(std::move(a));
  }
  return out;
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
  const std::vector<std::string> arguments = narrow_arguments(argc, argv);
  if (const os::Result<void> trust = os::enforce_redirection_trust(); !trust) {
    os::write_stderr("The redirection trust policy cannot be set (" + os::error_text(trust.error().code) +
                     "): links on the way to a program are judged by the service alone\n");
  }
  auto name = to_service_name_utf16(kServiceName);
  if (!std::holds_alternative<std::u16string>(name)) return;
  const SERVICE_STATUS_HANDLE status_handle = ::RegisterServiceCtrlHandlerExW(
      reinterpret_cast<LPCWSTR>(std::get<std::u16string>(name).c_str()), &control_handler, &g_state);
  if (status_handle == nullptr) return;  // nothing can be reported without it
  g_state.status_handle = status_handle;
  DWORD checkpoint = 0;
  if (!report_status(status_handle, SERVICE_START_PENDING, NO_ERROR, ++checkpoint, kStartWaitHintMs)) {
    report_failed(::GetLastError());
    return;
  }
  // A program that the previous instance of the service left running is this one's again: a
  // stop or a replacing start ends it. Its output pipe went with that instance.
  if (std::optional<os::ChildProcess> left = os::find_left_program(os::kProgramJobName)) {
    managed::adopt_managed_process(std::move(*left), {});
  }
  HostReports host;
  host.running = [](std::function<void()> close_listener) -> int {
    {
      std::lock_guard guard(g_state.lock);
      g_state.close_listener = std::move(close_listener);
    }
    return report_status(g_state.status_handle, SERVICE_RUNNING) ? 0 : static_cast<int>(::GetLastError());
  };
  host.serving_ends = [] {
    std::lock_guard guard(g_state.lock);
    g_state.close_listener = nullptr;
  };
  const std::optional<int> failure = run_service(host, arguments);
  // The runtime could not be built, or the control API failed (10048 for a port held by another
  // program): the service control manager shows the service stopped with that code, not running
  // (or start pending) with nothing behind it.
  if (failure) {
    report_failed(static_cast<DWORD>(*failure));
  } else {
    report_status(g_state.status_handle, SERVICE_STOPPED, NO_ERROR);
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
    // The call returns once the service has reported itself stopped (the stop control, or a
    // failure): the process ends at once, with nothing unwound under threads that may still run
    // (the control API, the blocking pool, the output readers), and with the one exit status.
    if (::StartServiceCtrlDispatcherW(table)) ::ExitProcess(static_cast<UINT>(windows::g_state.exit_status.load()));
    error = Winapi{static_cast<int>(::GetLastError())};
  } else {
    error = std::get<ArgumentHasNulByte>(name);
  }
  os::write_stderr(failure_line(error));
  return 1;
}

}  // namespace qh::service
