#include <windows.h>

#include <string>

#include "common/command_line.hpp"
#include "os/error.hpp"
#include "os/file_win.hpp"
#include "os/process.hpp"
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

}  // namespace

void reset_child_reaping() {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;
ChildProcess::~ChildProcess() = default;

unsigned long ChildProcess::process_id() const { return process_ ? ::GetProcessId(process_.get()) : 0; }

void ChildProcess::terminate_and_wait() {
  if (!process_) return;
  ::TerminateProcess(process_.get(), 1);
  ::WaitForSingleObject(process_.get(), INFINITE);
  DWORD exit_code = 0;
  ::GetExitCodeProcess(process_.get(), &exit_code);
  process_.reset();
  thread_.reset();
}

Result<ChildProcess> launch_process(const LaunchRequest& request) {
  Result<std::wstring> command_line = utf8_to_wide(windows_command_line(request.path, request.arg));
  if (!command_line) return command_line.error();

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
  // write. A system that does not know the attribute, or these flags (they came with Windows
  // 10), refuses it with ERROR_NOT_SUPPORTED or ERROR_INVALID_PARAMETER; only then is the process
  // created without it.
  DWORD64 image_load_policy = PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_PREFER_SYSTEM32_ALWAYS_ON |
                              PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_REMOTE_ALWAYS_ON |
                              PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_LOW_LABEL_ALWAYS_ON;
  const auto refused_attribute = [](const Error& e) {
    return e.code == ERROR_NOT_SUPPORTED || e.code == ERROR_INVALID_PARAMETER;
  };

  Error error{ERROR_BAD_DEV_TYPE};
  PROCESS_INFORMATION info{};
  bool created = false;
  for (const bool with_policy : {true, false}) {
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
      if (refused_attribute(error)) continue;
      return error;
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
    // keeps that handle open until this returns. The command line still begins with the client's
    // path, as the program has always been shown it.
    //
    // The volume-GUID form is the first choice. Wine resolves it but cannot create a process from
    // it (ERROR_BAD_DEV_TYPE); the drive-letter form of the same final path is taken there.
    for (const DWORD form : {static_cast<DWORD>(VOLUME_NAME_GUID), static_cast<DWORD>(VOLUME_NAME_DOS)}) {
      const Result<std::wstring> application = final_path(request.verified_file, form);
      if (!application) {
        error = application.error();
      } else if (::CreateProcessW(application->c_str(), command_line->data(), nullptr, nullptr, TRUE,
                                  CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                  nullptr, &startup.StartupInfo, &info)) {
        created = true;
        break;
      } else {
        error = last_error();
      }
      if (error.code != ERROR_BAD_DEV_TYPE && error.code != ERROR_PATH_NOT_FOUND) break;
    }
    // Created, or failed for a reason of its own: the same creation without the policy would
    // fail the same way.
    if (created || !with_policy || !refused_attribute(error)) break;
  }
  if (!created) return error;
  return ChildProcess(OwnedHandle(info.hProcess), OwnedHandle(info.hThread));
}

}  // namespace qh::os
