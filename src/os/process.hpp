// Creating, terminating and waiting for the managed process.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "os/handle.hpp"
#include "os/result.hpp"

namespace qh::os {

// How long a stop waits for a terminated program (and for its output to end) before it answers
// that the program has not ended yet: a process the system cannot end at once (one in an
// uninterruptible wait) must not hold the process slot, and every start and stop behind it, for
// ever.
inline constexpr std::chrono::seconds kProgramEndWait{5};

// Owns a managed program: on Windows its process and primary thread handles and the job object
// that holds it and everything it starts; on POSIX its pid, which leads a session and process
// group of its own (the group everything it starts stays in unless it leaves on purpose), and a
// pidfd where the kernel has them, through which it is signalled and waited for. A child of this
// service stays unreaped, so its id cannot be reused before terminate_and_wait() has waited for
// it; a program that an earlier instance of the service launched (adopted) is known by its pidfd
// alone.
class ChildProcess {
 public:
  ChildProcess() = default;
#ifdef _WIN32
  ChildProcess(OwnedHandle process, OwnedHandle thread, OwnedHandle job)
      : process_(std::move(process)), thread_(std::move(thread)), job_(std::move(job)) {}
#else
  ChildProcess(int pid, OwnedHandle pidfd, bool own_child = true)
      : pid_(pid), pidfd_(std::move(pidfd)), own_child_(own_child) {}
#endif
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Does not terminate the process: a managed process outlives whatever forgets it.
  ~ChildProcess();

  // Terminates the program and everything it started (Windows: its job, exit code 1; POSIX:
  // SIGKILL to its process group), waits up to kProgramEndWait for the program to end and
  // releases it. Returns false when it had not ended by then: it is kept as it was (a child of the
  // service unreaped), and a later call terminates it and waits again. Every other failure is
  // ignored: the program may well have ended by itself.
  bool terminate_and_wait();

#ifdef _WIN32
  // The job, named so that the next instance of the service finds it (find_left_program).
  NativeHandle job() const { return job_.get(); }
#else
  int pid() const { return pid_; }
  // The pidfd, for the service manager to keep across a restart; none before Linux 5.3.
  NativeHandle pidfd() const { return pidfd_.get(); }
#endif
  // The process's id, as the system's tools show it (the audit records name it).
  unsigned long process_id() const;

 private:
#ifdef _WIN32
  OwnedHandle process_;
  OwnedHandle thread_;
  OwnedHandle job_;
#else
  int pid_ = -1;
  OwnedHandle pidfd_;
  bool own_child_ = true;
#endif
};

#ifdef _WIN32
// The name under which the next instance of the service finds the program's job, the service's
// own. One program runs at a time, so one name serves; should a job whose processes could not be
// counted still hold it, the next launch gets a job without a name (not found after a restart).
inline constexpr wchar_t kProgramJobName[] = L"Global\\QuorvelHelperService.program";

// The program that an earlier instance of the service left running: its job, opened by `job_name`
// (kProgramJobName) if it still exists and is the service account's own; nothing otherwise.
// Ending it then ends everything in the job.
std::optional<ChildProcess> find_left_program(const wchar_t* job_name);
#else
// The program that an earlier instance left running, from the pidfd and process group id the
// service manager kept for it (adopt: see launch_process). The group is ended with it.
ChildProcess adopt_left_program(int process_group, OwnedHandle pidfd);
#endif

// Puts the start-up settings that decide how children are reaped back to their defaults. A
// service started with SIGCHLD ignored (a setting that survives exec) would have its children
// reaped by the kernel as they end, and the id of an ended managed process could then be given
// to an unrelated process before a stop signals it. Call once at start-up, before any thread is
// created. Nothing to do on Windows, where a process handle keeps its process object alive.
void reset_child_reaping();

// The environment a program is started with, made before the launch by program_environment():
// on Windows the service's environment with PATH cut to the folders that pass the folder rule,
// which takes opening each folder named there (links_win.hpp). Made while the start is verified,
// so that a folder whose open is held up (a handle-caching oplock on it, a slow volume) holds that
// start alone, never the process slot and every start and stop behind it. POSIX: nothing (the
// program gets the service's environment as it is).
struct ProgramEnvironment {
#ifdef _WIN32
  std::wstring block;  // for CreateProcessW with CREATE_UNICODE_ENVIRONMENT
#endif
};
ProgramEnvironment program_environment();

struct LaunchRequest {
  // The program's first argument (on Windows the command line's first word): the name its
  // verification checked, not the client's path (UTF-8 on Windows; the kernel's bytes on Linux).
  std::string_view path;
  std::string_view arg;      // UTF-8, the one argument; must not contain NUL
  NativeHandle verified_file;  // the handle the file was hashed through (POSIX runs it from this)
  NativeHandle stderr_write;   // becomes the child's standard error
  // What program_environment() made for this start; required on Windows, unread on POSIX.
  const ProgramEnvironment* environment = nullptr;
};

// Creates the process with the environment program_environment() made, the service's working
// directory, standard input and output, and `stderr_write` as standard error; no other handle of
// the service reaches it. A failed exec fails the launch with the exec's own error code. Windows:
// the process is created without a console of its own (DETACHED_PROCESS) and suspended, put into
// a job object of its own (without kill-on-close, so that the program
// outlives the service, and without breakaway, so that what it starts stays in the job) and then
// resumed. POSIX: the program leads a new session (setsid), and starts with SIGPIPE ignored, so
// that a write after the service and its service manager have let go of the pipe's read end
// fails with EPIPE, as it does on Windows, instead of ending it.
Result<ChildProcess> launch_process(const LaunchRequest& request);

}  // namespace qh::os
