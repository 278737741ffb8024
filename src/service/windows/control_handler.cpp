#include <winsock2.h>
#include <windows.h>

#include <cstdio>

#include "service/windows/control_handler.hpp"

namespace qh::service::windows {

bool report_status(SERVICE_STATUS_HANDLE status_handle, DWORD state, DWORD exit_code, DWORD checkpoint,
                   DWORD wait_hint_ms) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWin32ExitCode = exit_code;
  status.dwCheckPoint = checkpoint;
  status.dwWaitHint = wait_hint_ms;
  return status_handle != nullptr && ::SetServiceStatus(status_handle, &status) != FALSE;
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID context) {
  switch (control) {
    case SERVICE_CONTROL_STOP: {
      if (context == nullptr) return NO_ERROR;
      auto& state = *static_cast<ServiceState*>(context);
      std::fflush(stdout);
      // The listener alone, before the report that lets a new start bind the port. Nothing else
      // is torn down (the sockets library stays up under the loops that still run, so none of
      // them meets a torn-down library on its way to the process's end), and the managed program
      // keeps running.
      {
        std::lock_guard guard(state.lock);
        if (state.close_listener) state.close_listener();
      }
      // A service process that ends without this report counts as one that terminated
      // unexpectedly: the crash is recorded and the failure actions run ("the failure actions
      // are queued only if the service terminates without reporting a status of
      // SERVICE_STOPPED", SERVICE_FAILURE_ACTIONS_FLAG). With the report made, the dispatcher
      // call returns once this answer is sent, and the entry point ends the process at once.
      report_status(state.status_handle.load(), SERVICE_STOPPED, NO_ERROR);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;  // and no status report
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

}  // namespace qh::service::windows
