#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "service/windows/control_handler.hpp"

namespace qh::service::windows {

bool report_stopped(SERVICE_STATUS_HANDLE status_handle, DWORD exit_code) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_STOPPED;
  status.dwControlsAccepted = 0;
  status.dwWin32ExitCode = exit_code;
  return status_handle != nullptr && ::SetServiceStatus(status_handle, &status) != FALSE;
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID context) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // Nothing unwound, the control API not drained: a managed process keeps running. The
      // listener goes with the sockets library, before the report that lets a new start bind.
      std::fflush(stdout);
      ::WSACleanup();
      // A service process that ends without this report counts as one that terminated
      // unexpectedly: the crash is recorded and the failure actions run ("the failure actions
      // are queued only if the service terminates without reporting a status of
      // SERVICE_STOPPED", SERVICE_FAILURE_ACTIONS_FLAG). With the report made, the dispatcher
      // call returns once this answer is sent, and the entry point ends the process at once.
      if (context != nullptr) {
        report_stopped(static_cast<std::atomic<SERVICE_STATUS_HANDLE>*>(context)->load(), NO_ERROR);
      }
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;  // and no status report
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

}  // namespace qh::service::windows
