// Functions of ntdll.dll, found at run time so that no import library is needed (Windows only).
#pragma once

#include <windows.h>

namespace qh::os {

// The function `name` of ntdll.dll as the pointer type `Call`; null where this system has none
// (Wine's own functions are found the same way, and only under Wine).
template <typename Call>
Call ntdll_function(const char* name) {
  return reinterpret_cast<Call>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), name)));
}

}  // namespace qh::os
