// scm-control: sends one control to a service through the service control manager, the way a
// Windows administrator's tools do, and reports what happened:
//   scm-control SERVICE stop|interrogate|pause|continue|shutdown|CODE
// Prints "control C: ok" or "control C: error E"; after stop, also the exit status of the
// service's process once it has ended ("exit S", or "exit unknown ...").
//   scm-control SERVICE status
// Sends nothing; prints what the service control manager shows for the service:
// "state S win32 W specific X pid P" (S: dwCurrentState, 1 stopped, 4 running; W: dwWin32ExitCode;
// X: dwServiceSpecificExitCode; P: dwProcessId, 0 when none runs).
//   scm-control SERVICE counts
// Sends nothing; prints the service process's open handles and threads ("handles H threads T").
//   scm-control SERVICE children
// Sends nothing; prints the service's process id ("pid P", 0 when none runs) and, from a Toolhelp
// snapshot, each process whose parent it is ("child C NAME").
//   scm-control --job
// Prints whether the program's job exists under its name ("job: processes N" or "job: none").
//   scm-control --process PID PARENT status|terminate
// Acts only on process PID if the snapshot still shows PARENT as its parent (a test touches only
// what it started): prints "running" or "gone"; terminate ends it ("terminated").
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>

// The handles a process holds, from the system's handle table (Wine's GetProcessHandleCount is a
// stub that answers 0).
DWORD handle_count(DWORD pid) {
  struct Entry {
    ULONG owner_pid;
    BYTE object_type;
    BYTE flags;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
  };
  struct Table {
    ULONG count;
    Entry entries[1];
  };
  using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  std::string buffer(1 << 20, '\0');
  ULONG needed = 0;
  LONG rc;
  while ((rc = query(16 /* SystemHandleInformation */, buffer.data(), static_cast<ULONG>(buffer.size()), &needed)) ==
         static_cast<LONG>(0xC0000004) /* STATUS_INFO_LENGTH_MISMATCH */) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc < 0) return 0;
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  DWORD n = 0;
  for (ULONG i = 0; i < table->count; ++i) {
    if (table->entries[i].owner_pid == pid) ++n;
  }
  return n;
}

// Whether the snapshot shows process `pid` with parent `parent`.
bool is_child(DWORD pid, DWORD parent) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
    found = entry.th32ProcessID == pid && entry.th32ParentProcessID == parent;
  }
  CloseHandle(snapshot);
  return found;
}

int process_command(DWORD pid, DWORD parent, const std::wstring& action) {
  if (!is_child(pid, parent)) return std::printf("gone\n"), 0;
  if (action == L"status") return std::printf("running\n"), 0;
  if (action != L"terminate") return std::printf("unknown action\n"), 2;
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr || !TerminateProcess(process, 1)) {
    return std::printf("terminate: error %lu\n", GetLastError()), 1;
  }
  WaitForSingleObject(process, 10000);
  CloseHandle(process);
  return std::printf("terminated\n"), 0;
}

// The status line of the service, from what QueryServiceStatusEx read.
void print_status(const SERVICE_STATUS_PROCESS& status) {
  std::printf("state %lu win32 %lu specific %lu pid %lu\n", status.dwCurrentState, status.dwWin32ExitCode,
              status.dwServiceSpecificExitCode, status.dwProcessId);
}

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wstring(argv[1]) == L"--job") {
    HANDLE job = OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, L"Global\\QuorvelHelperService.program");
    if (job == nullptr) {
      std::printf("job: none (error %lu)\n", GetLastError());
      return 0;
    }
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr);
    std::printf("job: processes %lu\n", accounting.ActiveProcesses);
    CloseHandle(job);
    return 0;
  }
  if (argc == 5 && std::wstring(argv[1]) == L"--process") {
    return process_command(std::wcstoul(argv[2], nullptr, 10), std::wcstoul(argv[3], nullptr, 10), argv[4]);
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: scm-control SERVICE stop|interrogate|pause|continue|shutdown|CODE|status|counts|children\n");
    return 2;
  }
  const std::wstring action = argv[2];
  DWORD code = 0;
  if (action == L"stop") code = SERVICE_CONTROL_STOP;
  else if (action == L"interrogate") code = SERVICE_CONTROL_INTERROGATE;
  else if (action == L"pause") code = SERVICE_CONTROL_PAUSE;
  else if (action == L"continue") code = SERVICE_CONTROL_CONTINUE;
  else if (action == L"shutdown") code = SERVICE_CONTROL_SHUTDOWN;
  else code = static_cast<DWORD>(std::wcstoul(action.c_str(), nullptr, 10));

  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return std::printf("open manager: error %lu\n", GetLastError()), 1;
  SC_HANDLE service = OpenServiceW(manager, argv[1], SERVICE_ALL_ACCESS);
  if (service == nullptr) return std::printf("open service: error %lu\n", GetLastError()), 1;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  HANDLE process = nullptr;
  const bool queried = QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                            sizeof status, &needed) != FALSE;
  if (queried && status.dwProcessId != 0) {
    process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId);
  }
  if (action == L"status") {
    if (!queried) return std::printf("status: error %lu\n", GetLastError()), 0;
    print_status(status);
    return 0;
  }
  if (action == L"counts") {
    const DWORD handles = handle_count(status.dwProcessId);
    DWORD threads = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID == status.dwProcessId) ++threads;
    }
    return std::printf("handles %lu threads %lu\n", handles, threads), 0;
  }
  if (action == L"children") {
    std::printf("pid %lu\n", status.dwProcessId);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); status.dwProcessId != 0 && more;
         more = Process32NextW(snapshot, &entry)) {
      if (entry.th32ParentProcessID == status.dwProcessId) {
        std::printf("child %lu %ls\n", entry.th32ProcessID, entry.szExeFile);
      }
    }
    CloseHandle(snapshot);
    return 0;
  }
  std::printf("pid %lu%s\n", status.dwProcessId, process == nullptr ? " (not opened)" : "");
  SERVICE_STATUS after{};
  if (ControlService(service, code, &after)) {
    std::printf("control %lu: ok\n", code);
  } else {
    std::printf("control %lu: error %lu\n", code, GetLastError());
  }
  std::fflush(stdout);
  if (code == SERVICE_CONTROL_STOP && process != nullptr) {
    const DWORD waited = WaitForSingleObject(process, 30000);
    DWORD exit_code = 0;
    if (waited == WAIT_OBJECT_0 && GetExitCodeProcess(process, &exit_code)) {
      std::printf("exit %lu\n", exit_code);
    } else {
      std::printf("exit unknown (wait %lu, error %lu)\n", waited, GetLastError());
    }
  }
  std::fflush(stdout);
  return 0;
}
