// The job object that holds the managed program and everything it starts (Windows only).
#pragma once

#include <windows.h>

#include <chrono>
#include <string>
#include <string_view>

#include "os/handle.hpp"
#include "os/process.hpp"
#include "os/result.hpp"

namespace qh::os {

// The job's security descriptor: owned by the service's own account and open to it alone.
// An account that is not the object's owner, nor granted by its DACL, can neither open the job
// (to assign processes, to end them, to change its limits) nor change who may.
std::wstring program_job_sddl(std::wstring_view own_sid);

// Whether a job found under its name (kProgramJobName) may be taken for the program's: only one
// that the service's own account owns. Another account could have created an object under that
// name first (with SeCreateGlobalPrivilege), but cannot give it an owner it is not: a token may
// set as owner only its user SID or a group SID marked SE_GROUP_OWNER, unless it holds
// SeRestorePrivilege, which administrators alone hold.
bool left_job_is_ours(std::wstring_view owner_sid, std::wstring_view own_sid);

// The service's own account (its token's user SID), as text ("S-1-5-18" for LocalSystem).
Result<std::wstring> own_account_sid();

// A job for a new program: named `name` (kProgramJobName; tests give names of their own) when the
// name is free (or taken by an ended program's job of the service's own, which serves again),
// else without a name. No limits: not kill-on-close (the program outlives the service), no
// breakaway (what it starts stays in it).
Result<OwnedHandle> create_program_job(const wchar_t* name);

// Puts the suspended `process` into `job`, hands the process a handle to its job (so that the
// job, and with it its name, lives as long as anything runs in it, whatever becomes of the
// service), then lets its primary thread run.
Result<void> start_in_job(NativeHandle job, NativeHandle process, NativeHandle thread);

// Ends every process in the job and waits until none is left (and, when given, until `process`
// has ended), at most `limit`. Returns whether they have all ended.
bool end_program_job(NativeHandle job, NativeHandle process, std::chrono::milliseconds limit);

}  // namespace qh::os
