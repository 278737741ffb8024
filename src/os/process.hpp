// Creating, terminating and waiting for the managed process.
#pragma once

#include <string_view>

#include "os/handle.hpp"
#include "os/result.hpp"

namespace qh::os {

// Owns a child process: its process and primary thread handles on Windows; on POSIX its
// (unreaped) pid, which cannot be reused before terminate_and_wait() has waited for it, and a
// pidfd where the kernel has them, through which it is signalled and waited for.
class ChildProcess {
 public:
  ChildProcess() = default;
#ifdef _WIN32
  ChildProcess(OwnedHandle process, OwnedHandle thread)
      : process_(std::move(process)), thread_(std::move(thread)) {}
#else
  ChildProcess(int pid, OwnedHandle pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
#endif
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Does not terminate the process: a managed process outlives whatever forgets it.
  ~ChildProcess();

  // Terminates the process (exit code 1 on Windows, SIGKILL on POSIX), waits for it to end and
  // releases it. Every failure is ignored: the process may well have ended by itself.
  void terminate_and_wait();

#ifndef _WIN32
  int pid() const { return pid_; }
#endif

 private:
#ifdef _WIN32
  OwnedHandle process_;
  OwnedHandle thread_;
#else
  int pid_ = -1;
  OwnedHandle pidfd_;
#endif
};

// Puts the start-up settings that decide how children are reaped back to their defaults. A
// service started with SIGCHLD ignored (a setting that survives exec) would have its children
// reaped by the kernel as they end, and the id of an ended managed process could then be given
// to an unrelated process before a stop signals it. Call once at start-up, before any thread is
// created. Nothing to do on Windows, where a process handle keeps its process object alive.
void reset_child_reaping();

struct LaunchRequest {
  // The program's first argument (on Windows the command line's first word): the name its
  // verification checked, not the client's path (UTF-8 on Windows; the kernel's bytes on Linux).
  std::string_view path;
  std::string_view arg;      // UTF-8, the one argument; must not contain NUL
  NativeHandle verified_file;  // the handle the file was hashed through (POSIX runs it from this)
  NativeHandle stderr_write;   // becomes the child's standard error
};

// Creates the process with the service's environment, working directory, standard input and
// output, and `stderr_write` as standard error; no other handle of the service reaches it.
// A failed exec fails the launch with the exec's own error code.
Result<ChildProcess> launch_process(const LaunchRequest& request);

}  // namespace qh::os
