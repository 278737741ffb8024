#include <windows.h>
#include <aclapi.h>
#include <sddl.h>


#include "os/error.hpp"
#include "os/process.hpp"
#include "os/program_job_win.hpp"
#include "os/sid_win.hpp"
#include "os/thread.hpp"

namespace qh::os {

std::wstring program_job_sddl(std::wstring_view own_sid) {
  const std::wstring sid(own_sid);
  // Protected (P): nothing inherited from a container adds to the one entry.
  return L"O:" + sid + L"D:P(A;;GA;;;" + sid + L")";
}

bool left_job_is_ours(std::wstring_view owner_sid, std::wstring_view own_sid) {
  return !own_sid.empty() && owner_sid == own_sid;
}

Result<std::wstring> own_account_sid() {
  Result<SidBytes> own = process_user_sid(::GetCurrentProcess());
  if (!own) return own.error();
  return sid_string(own->data());
}

namespace {

// Whether the service's own account owns `job` (left_job_is_ours over its owner).
bool owned_by_service_account(NativeHandle job) {
  const Result<std::wstring> own = own_account_sid();
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!own || ::GetSecurityInfo(job, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const Result<std::wstring> owner_text = sid_string(owner);
  const bool ours = owner_text && left_job_is_ours(*owner_text, *own);
  ::LocalFree(descriptor);
  return ours;
}

unsigned long active_processes(NativeHandle job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                   nullptr)) {
    return ~0UL;
  }
  return accounting.ActiveProcesses;
}

}  // namespace

Result<OwnedHandle> create_program_job(const wchar_t* name) {
  const Result<std::wstring> own = own_account_sid();
  if (!own) return own.error();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(program_job_sddl(*own).c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return last_error();
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  OwnedHandle job(::CreateJobObjectW(&attributes, name));
  const Error named_error = last_error();
  // The name is taken: by the job of an earlier program that has ended but whose object is not
  // gone yet (a process that was in it not quite let go), which serves again; by one whose
  // processes still run (ones that could not be counted when it was ended), or by another
  // account's object, which do not.
  if (job && named_error.code == ERROR_ALREADY_EXISTS &&
      !(owned_by_service_account(job.get()) && active_processes(job.get()) == 0)) {
    job.reset();
  }
  if (!job) job.reset(::CreateJobObjectW(&attributes, nullptr));
  const Error error = last_error();
  ::LocalFree(descriptor);
  if (!job) return error;
  return job;
}

Result<void> start_in_job(NativeHandle job, NativeHandle process, NativeHandle thread) {
  if (!::AssignProcessToJobObject(job, process)) return last_error();
  // The program's own handle to its job: the least access there is. It keeps the job's name in
  // the namespace (a named object loses its name with its last handle) for as long as the
  // program runs, so that the next instance of the service finds the job.
  HANDLE in_program = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), job, process, &in_program, JOB_OBJECT_QUERY, FALSE, 0)) {
    return last_error();
  }
  if (::ResumeThread(thread) == static_cast<DWORD>(-1)) return last_error();
  return {};
}

bool end_program_job(NativeHandle job, NativeHandle process, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ::TerminateJobObject(job, 1);
  if (process != nullptr) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::WaitForSingleObject(process, static_cast<DWORD>(std::max<long long>(0, left.count()))) != WAIT_OBJECT_0) {
      return false;
    }
  }
  // The program's own children and theirs: TerminateJobObject has ended them all, but returns
  // before every one is gone.
  for (;;) {
    const unsigned long active = active_processes(job);
    // Nothing to count by: all that is known is whether the program itself has ended.
    if (active == ~0UL) return process != nullptr;
    if (active == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    sleep_briefly(5);
  }
}

std::optional<ChildProcess> find_left_program(const wchar_t* job_name) {
  OwnedHandle job(::OpenJobObjectW(JOB_OBJECT_TERMINATE | JOB_OBJECT_QUERY | READ_CONTROL, FALSE, job_name));
  if (!job) return std::nullopt;
  if (!owned_by_service_account(job.get())) return std::nullopt;
  return ChildProcess(OwnedHandle(), OwnedHandle(), std::move(job));
}

}  // namespace qh::os
