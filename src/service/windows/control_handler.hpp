// The service control handler.
#pragma once

#include <windows.h>

namespace qh::windows {

// Stop ends the process at once with exit status 0 (no stop-pending or stopped report, nothing
// unwound); interrogate is answered without a report; every other control is not implemented.
DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

}  // namespace qh::windows
