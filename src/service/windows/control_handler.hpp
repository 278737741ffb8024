// The service control handler.
#pragma once

#include <windows.h>

namespace qh::service::windows {

// Stop reports the service stopped with exit code 0, through the status handle that `context`
// points to (a std::atomic<SERVICE_STATUS_HANDLE>), and is answered; the dispatcher call then
// returns and the entry point ends the process with exit status 0 (nothing unwound: a managed
// process keeps running). Interrogate is answered without a report; every other control is not
// implemented.
DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

// The stopped report: SERVICE_STOPPED with `exit_code` as dwWin32ExitCode. The service control
// manager may end the process at any moment after it, so the caller only ends the process.
bool report_stopped(SERVICE_STATUS_HANDLE status_handle, DWORD exit_code);

}  // namespace qh::service::windows
