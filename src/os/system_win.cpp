#include <windows.h>

#include <cstdint>

#include "os/error.hpp"
#include "os/system.hpp"

namespace qh::os {

std::size_t logical_processor_count() {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

void raise_descriptor_limit() {}

std::size_t descriptor_limit() { return SIZE_MAX; }

Result<void> enforce_redirection_trust() {
  // Looked up at run time: SetProcessMitigationPolicy came with Windows 8, and the policy
  // (RedirectionGuard) only with recent updates of Windows 10 and 11; a system without it refuses
  // the call (ERROR_INVALID_PARAMETER). It is a second line only: the walk to a verified file
  // judges every link itself.
  using SetPolicy = BOOL(WINAPI*)(PROCESS_MITIGATION_POLICY, PVOID, SIZE_T);
  const auto set_policy = reinterpret_cast<SetPolicy>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetProcessMitigationPolicy")));
  if (set_policy == nullptr) return Error{ERROR_PROC_NOT_FOUND};
  PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY policy{};
  policy.EnforceRedirectionTrust = 1;
  if (!set_policy(ProcessRedirectionTrustPolicy, &policy, sizeof policy)) return last_error();
  return {};
}

}  // namespace qh::os
