#include <windows.h>

#include <string>

#include "common/command_line.hpp"
#include "common/utf.hpp"
#include "os/process.hpp"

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

std::wstring to_wide(std::string_view utf8) {
  const auto utf16 = utf8_to_utf16(utf8);
  return utf16 ? std::wstring(utf16->begin(), utf16->end()) : std::wstring();
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;
ChildProcess::~ChildProcess() = default;

void ChildProcess::terminate_and_wait() {
  if (!process_) return;
  ::TerminateProcess(process_.get(), 1);
  ::WaitForSingleObject(process_.get(), INFINITE);
  DWORD exit_code = 0;
  ::GetExitCodeProcess(process_.get(), &exit_code);
  process_.reset();
  thread_.reset();
}

std::variant<ChildProcess, int> launch_process(const LaunchRequest& request) {
  std::wstring application = to_wide(request.path);
  std::wstring command_line = to_wide(windows_command_line(request.path, request.arg));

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
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::string list_storage(list_size, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
    return static_cast<int>(::GetLastError());
  }
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
  } guard{list};
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inherited_count * sizeof(HANDLE), nullptr, nullptr)) {
    return static_cast<int>(::GetLastError());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = stdin_copy.get();
  startup.StartupInfo.hStdOutput = stdout_copy.get();
  startup.StartupInfo.hStdError = request.stderr_write;
  startup.lpAttributeList = list;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
    return static_cast<int>(::GetLastError());
  }
  return ChildProcess(OwnedHandle(info.hProcess), OwnedHandle(info.hThread));
}

}  // namespace qh::os
