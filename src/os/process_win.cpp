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

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = stdin_copy.get();
  startup.hStdOutput = stdout_copy.get();
  startup.hStdError = request.stderr_write;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &info)) {
    return static_cast<int>(::GetLastError());
  }
  return ChildProcess(OwnedHandle(info.hProcess), OwnedHandle(info.hThread));
}

}  // namespace qh::os
