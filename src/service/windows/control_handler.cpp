#include <winsock2.h>
#include <windows.h>

#include <cstdio>

#include "service/windows/control_handler.hpp"

namespace qh::windows {

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // No stop-pending or stopped report, nothing unwound: a managed process keeps running.
      std::fflush(stdout);
      ::WSACleanup();
      ::ExitProcess(0);
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;  // and no status report
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

}  // namespace qh::windows
