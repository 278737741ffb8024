// The service control handler and the status reports.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>

namespace qh::service::windows {

// What the service main and the control handler share (the handler's context).
struct ServiceState {
  std::atomic<SERVICE_STATUS_HANDLE> status_handle{nullptr};
  std::mutex lock;                     // guards close_listener
  std::function<void()> close_listener;  // set while the control API serves
  // The process's exit status once the dispatcher call returns: 0 after the stop control,
  // kServeFailureExitStatus once the service has stopped with an error. The service main never
  // ends the process itself, so one status is the one it ends with.
  std::atomic<int> exit_status{0};
};

// Stop closes the control API's listener (nothing else: the event loops run on, the managed
// program keeps running), reports the service stopped with exit code 0 through `context` (a
// ServiceState) and is answered; the dispatcher call then returns and the entry point ends the
// process. Interrogate is answered without a report; every other control is not implemented.
DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

// One status report: `state` with `exit_code` as dwWin32ExitCode; a pending state carries
// `checkpoint` and `wait_hint_ms`; RUNNING accepts the stop control, every other state none.
// After SERVICE_STOPPED the service control manager may end the process at any moment, so the
// caller only returns to the dispatcher.
bool report_status(SERVICE_STATUS_HANDLE status_handle, DWORD state, DWORD exit_code = NO_ERROR,
                   DWORD checkpoint = 0, DWORD wait_hint_ms = 0);

}  // namespace qh::service::windows
