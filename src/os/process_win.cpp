#include <windows.h>

#include <string>

#include "common/command_line.hpp"
#include "os/console.hpp"
#include "os/error.hpp"
#include "os/fatal.hpp"
#include "os/file_win.hpp"
#include "os/links_win.hpp"
#include "os/ntdll_win.hpp"
#include "os/process.hpp"
#include "os/process_win.hpp"
#include "os/program_job_win.hpp"
#include "os/wide_win.hpp"

namespace qh::os {
namespace {

// An inheritable duplicate of one of the service's standard handles, or none when it has none
// (the normal case for a service).
OwnedHandle inheritable_duplicate(DWORD which) {
  const HANDLE own = ::GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return OwnedHandle(copy);
}

// The system's own version (RtlGetVersion, which, unlike GetVersionExW, answers the same whatever
// the program's manifest says); 0 when it cannot be read.
unsigned long windows_major_version() {
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  static const auto get_version = ntdll_function<GetVersion>("RtlGetVersion");
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (get_version == nullptr || get_version(&info) != 0) return 0;
  return info.dwMajorVersion;
}

}  // namespace

// The three image-load flags came with Windows 10 (PROCESS_MITIGATION_IMAGE_LOAD_POLICY: minimum
// client Windows 10, server 2016): an older system is never asked for them. A system that does
// not know the attribute or a flag refuses it where it is given, in UpdateProcThreadAttribute,
// with ERROR_NOT_SUPPORTED or ERROR_INVALID_PARAMETER; only then is the process created without
// it. CreateProcessW's own ERROR_INVALID_PARAMETER has causes of its own: the launch fails with it.
ImagePolicyStep image_policy_step(unsigned long windows_major_version, LaunchCall failed, int error) {
  if (windows_major_version < 10) return ImagePolicyStep::without_policy;
  switch (failed) {
    case LaunchCall::none:
      return ImagePolicyStep::with_policy;
    case LaunchCall::update_proc_thread_attribute:
      if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_PARAMETER) return ImagePolicyStep::without_policy;
      return ImagePolicyStep::fail;
    case LaunchCall::create_process:
      return ImagePolicyStep::fail;
  }
  return ImagePolicyStep::fail;
}

// The service's environment for the program, with only the PATH folders that pass the folder
// rule: the loader looks for a DLL found neither beside the program nor in the system's folders
// in the folders of PATH, last ("Dynamic-link library search order"), and a folder another
// account can add to would give that account the program's account.
ProgramEnvironment program_environment() {
  wchar_t* block = ::GetEnvironmentStringsW();
  ProgramEnvironment environment{environment_with_search_path(
      block, [](std::wstring_view value) { return kept_search_path(value, search_folder_passes); })};
  if (block != nullptr) ::FreeEnvironmentStringsW(block);
  return environment;
}

void reset_child_reaping() {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;
ChildProcess::~ChildProcess() = default;

unsigned long ChildProcess::process_id() const { return process_ ? ::GetProcessId(process_.get()) : 0; }

bool ChildProcess::terminate_and_wait() {
  // Every program has its job (launch_process, find_left_program); ending the job ends the
  // process too.
  if (!job_) return true;
  if (!end_program_job(job_.get(), process_.get(), kProgramEndWait)) return false;  // kept: ended again later
  process_.reset();
  thread_.reset();
  job_.reset();
  return true;
}

Result<ChildProcess> launch_process(const LaunchRequest& request) {
  // Made before the process slot was taken (program_environment): its folders are not opened here.
  if (request.environment == nullptr) end_service("launch_process", "no environment was made for the program");
  Result<std::wstring> command_line = utf8_to_wide(windows_command_line(request.path, request.arg));
  if (!command_line) return command_line.error();
  Result<OwnedHandle> job = create_program_job(kProgramJobName);
  if (!job) return job.error();

  OwnedHandle stdin_copy = inheritable_duplicate(STD_INPUT_HANDLE);
  OwnedHandle stdout_copy = inheritable_duplicate(STD_OUTPUT_HANDLE);

  // The child inherits its three standard handles and nothing else. Without the list it would
  // inherit every inheritable handle of the service, and Asio creates its sockets inheritable
  // (the socket of a pending accept among them): a client connection accepted on an inherited
  // socket would stay open, and reachable, for as long as the managed process lives.
  HANDLE inherited[3];
  DWORD inherited_count = 0;
  for (const HANDLE h : {stdin_copy.get(), stdout_copy.get(), request.stderr_write}) {
    if (h != nullptr) inherited[inherited_count++] = h;
  }
  // What the program loads is held to the same standard as the program: a DLL is looked for in
  // System32 before the program's own folder and the rest of the search order, never loaded from
  // a network share, and never from a file with a low integrity label, which any process can
  // write (image_policy_step says when the process is created without the policy).
  DWORD64 image_load_policy = PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_PREFER_SYSTEM32_ALWAYS_ON |
                              PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_REMOTE_ALWAYS_ON |
                              PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_LOW_LABEL_ALWAYS_ON;
  const unsigned long version = windows_major_version();
  // CreateProcessW only reads the block, whatever its parameter's type says.
  void* const environment = const_cast<wchar_t*>(request.environment->block.c_str());

  Error error{ERROR_BAD_DEV_TYPE};
  PROCESS_INFORMATION info{};
  bool created = false;
  bool with_policy = image_policy_step(version, LaunchCall::none, 0) == ImagePolicyStep::with_policy;
  for (;;) {
    const DWORD attribute_count = with_policy ? 2 : 1;
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, attribute_count, 0, &list_size);
    std::string list_storage(list_size, '\0');
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    if (!::InitializeProcThreadAttributeList(list, attribute_count, 0, &list_size)) return last_error();
    struct ListGuard {
      LPPROC_THREAD_ATTRIBUTE_LIST list;
      ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
    } guard{list};
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     inherited_count * sizeof(HANDLE), nullptr, nullptr)) {
      return last_error();  // before the guard's clean-up can change it
    }
    if (with_policy && !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY,
                                                    &image_load_policy, sizeof image_load_policy, nullptr, nullptr)) {
      error = last_error();
      if (image_policy_step(version, LaunchCall::update_proc_thread_attribute, error.code) !=
          ImagePolicyStep::without_policy) {
        return error;
      }
      write_stderr("The program is started without the image-load policy, which this system refuses: " +
                   error_text(error.code) + "\n");
      with_policy = false;
      continue;
    }
    if (!with_policy && image_policy_step(version, LaunchCall::none, 0) == ImagePolicyStep::without_policy) {
      write_stderr("The program is started without the image-load policy, which this version of Windows does not have\n");
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = stdin_copy.get();
    startup.StartupInfo.hStdOutput = stdout_copy.get();
    startup.StartupInfo.hStdError = request.stderr_write;
    startup.lpAttributeList = list;
    // The process is created from the verified file's final path, not from the client's path.
    // A path looked up a second time could lead elsewhere by now: a junction or symbolic link on
    // it that the client owns can be re-pointed between the hash and the launch, a drive letter
    // can mean another volume to the second look-up, and a network server can answer the second
    // open with other bytes. The final path holds none of these. What it does hold, the real
    // folders from the volume's root down to the file, cannot change while the verified handle is
    // open: the handle grants no delete sharing, so the file cannot be renamed or replaced, and
    // Windows' file systems refuse to rename a folder while a file below it is open. The caller
    // keeps that handle open until this returns. The command line begins with the same final
    // path in its drive-letter form, as the verification checked it (request.path).
    //
    // DETACHED_PROCESS: no console of its own. Its standard handles are given above, so it needs
    // none, and a console the system made for it would be a console host process in its job,
    // ended with it; Wine keeps handles of each host ended that way in the service for good.
    //
    // The volume-GUID form is the first choice. Wine resolves it but cannot create a process from
    // it (ERROR_BAD_DEV_TYPE); the drive-letter form of the same final path is taken there.
    for (const DWORD form : {static_cast<DWORD>(VOLUME_NAME_GUID), static_cast<DWORD>(VOLUME_NAME_DOS)}) {
      const Result<std::wstring> application = final_path(request.verified_file, form);
      if (!application) {
        error = application.error();
      } else if (::CreateProcessW(application->c_str(), command_line->data(), nullptr, nullptr, TRUE,
                                  CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED |
                                      DETACHED_PROCESS,
                                  environment, nullptr, &startup.StartupInfo, &info)) {
        created = true;
        break;
      } else {
        error = last_error();
      }
      if (error.code != ERROR_BAD_DEV_TYPE && error.code != ERROR_PATH_NOT_FOUND) break;
    }
    // Created, or failed with CreateProcessW's own error, which is the launch's: never retried.
    break;
  }
  if (!created) return error;
  OwnedHandle process(info.hProcess);
  OwnedHandle thread(info.hThread);
  // Into its job before it runs a single instruction, so that nothing it starts is outside it.
  if (const Result<void> started = start_in_job(job->get(), process.get(), thread.get()); !started) {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);  // never ran: ends at once
    return started.error();
  }
  return ChildProcess(std::move(process), std::move(thread), std::move(*job));
}

}  // namespace qh::os
