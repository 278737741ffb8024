#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "os/error.hpp"
#include "os/process.hpp"
#include "os/system.hpp"

extern char** environ;

namespace qh::os {
namespace {

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// In the child, between vfork and exec: only async-signal-safe calls.
void mark_all_close_on_exec_from(int first) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  struct rlimit rl;
  const long max = (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
                       ? static_cast<long>(rl.rlim_cur)
                       : 65536;
  for (int fd = first; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void child_fail(int status_fd) {
  const int error = errno;
  ssize_t ignored = ::write(status_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

struct ChildSetup {
  const LaunchRequest* request;
  char** argv;
  const struct rlimit* limit;  // the descriptor limit to restore, if any
  int status_fd;
};

// The child's whole life between vfork and exec, on the stack below launch_process's frame. Its
// signal dispositions, descriptor table, session and limits are its own (vfork shares only the
// memory), so what it changes here never reaches the service.
[[noreturn]] void exec_in_child(const ChildSetup& setup) {
  // The service ignores some signals and blocks others; the program starts with the defaults,
  // except that a write to a pipe nobody reads any more fails instead of ending it: the service
  // (and on a plain stop its service manager) lets go of the read end while the program runs.
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, sig == SIGPIPE ? SIG_IGN : SIG_DFL);
  // A session and process group of its own: a stop ends the group, and no terminal's signals
  // for the service's group reach it.
  if (::setsid() < 0) child_fail(setup.status_fd);
  sigset_t none;
  ::sigemptyset(&none);
  if (setup.request->stderr_write == 2) {
    ::fcntl(2, F_SETFD, 0);
  } else if (::dup2(setup.request->stderr_write, 2) < 0) {
    child_fail(setup.status_fd);
  }
  mark_all_close_on_exec_from(3);
  if (setup.limit != nullptr) ::setrlimit(RLIMIT_NOFILE, setup.limit);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Run the very file that was hashed, not whatever the path names by now.
  ::syscall(SYS_execveat, setup.request->verified_file, "", setup.argv, environ, AT_EMPTY_PATH);
  child_fail(setup.status_fd);
}

void wait_for_pid(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Whether the process behind `pidfd` ends within `limit`: a pidfd turns readable when its process
// ends, whoever its parent is (Linux 5.3).
bool pidfd_ends_within(int pidfd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ended{pidfd, POLLIN, 0};
    const int rc = ::poll(&ended, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // not a pidfd after all: nothing to wait on
  }
}

// Whether the child `pid` has ended within `limit`, reaping it if so (kernels without pidfds).
bool child_ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A descriptor that stays bound to this very process whatever becomes of its id; none where the
// kernel has no pidfds (before Linux 5.3), and then the unreaped id serves.
OwnedHandle open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return OwnedHandle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return {};
#endif
}

}  // namespace

void reset_child_reaping() {
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);  // also clears SA_NOCLDWAIT
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), own_child_(other.own_child_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  pidfd_ = std::move(other.pidfd_);
  own_child_ = other.own_child_;
  return *this;
}

ChildProcess::~ChildProcess() = default;

unsigned long ChildProcess::process_id() const { return pid_ > 0 ? static_cast<unsigned long>(pid_) : 0; }

bool ChildProcess::terminate_and_wait() {
  if (pid_ <= 0) return true;
  // The whole group: the program and whatever it started that has stayed in its group. Its id is
  // the program's, and cannot name another group while any member of this one lives. Our own
  // unreaped child holds it; a program adopted from an earlier instance is reaped by the service
  // manager, so its group is signalled only while its leader (the pidfd's process) still lives:
  // once the whole group has gone, the number may name another account's group.
  const bool group_held = own_child_ || (pidfd_ && !pidfd_ends_within(pidfd_.get(), std::chrono::milliseconds(0)));
  if (group_held) ::kill(-pid_, SIGKILL);
#ifdef SYS_pidfd_send_signal
  if (pidfd_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
#endif
  if (pidfd_ && !own_child_) {
    // Not our child (an earlier instance of the service started it): nothing to reap.
    if (!pidfd_ends_within(pidfd_.get(), kProgramEndWait)) return false;
    pidfd_.reset();
    pid_ = -1;
    return true;
  }
  if (!pidfd_) ::kill(pid_, SIGKILL);
  const bool had_pidfd = static_cast<bool>(pidfd_);
  // Without a pidfd the wait reaps the child itself.
  const bool ended = had_pidfd ? pidfd_ends_within(pidfd_.get(), kProgramEndWait) : child_ends_within(pid_, kProgramEndWait);
  // Not ended: kept, unreaped, so that its id names it still when it is ended again.
  if (!ended) return false;
  // Reaped without blocking: a pidfd whose poll failed says "ended" of a program that may not be.
  if (own_child_ && had_pidfd && !child_ends_within(pid_, kProgramEndWait)) return false;
  pidfd_.reset();
  pid_ = -1;
  return true;
}

ChildProcess adopt_left_program(int process_group, OwnedHandle pidfd) {
  // Without its pidfd the number may name any process by now: nothing to manage.
  if (!pidfd) return ChildProcess();
  return ChildProcess(process_group, std::move(pidfd), false);
}

ProgramEnvironment program_environment() { return {}; }

Result<ChildProcess> launch_process(const LaunchRequest& request) {
  const std::string path(request.path);  // the name verification checked, for argv[0]
  const std::string arg(request.arg);
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(arg.c_str()), nullptr};

  // The child reports a failed exec through this pipe; a successful exec closes it unwritten.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return last_error();
  OwnedHandle status_read(status_pipe[0]);
  OwnedHandle status_write(status_pipe[1]);

  // The descriptor limit the service started with, for the program (read before the vfork).
  struct rlimit started_limit;
  const unsigned long long started_soft = original_descriptor_soft_limit();
  const bool restore_limit = started_soft != 0 && ::getrlimit(RLIMIT_NOFILE, &started_limit) == 0;
  if (restore_limit) started_limit.rlim_cur = static_cast<rlim_t>(started_soft);
  // In memory, not in registers, across the vfork.
  const ChildSetup setup{&request, argv, restore_limit ? &started_limit : nullptr, status_write.get()};

  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);  // no handler may run in the child
  // vfork, not fork: a fork write-protects every page of the service for copy on write, and each
  // thread's next write to each of its pages then faults; hundreds of hashing threads at the
  // lowest priority faulting at once held the address space's lock, which the kernel lends no
  // priority, while the serving threads queued behind it (a ping took seconds). The child borrows
  // the service's memory and this thread's stack until its exec: it writes nothing but its own
  // frames below this one and errno (read here only when there is no child), never returns here,
  // and ends through _exit; the other threads run on, and this one waits for the exec.
  const pid_t pid = ::vfork();
  if (pid == 0) exec_in_child(setup);
  const Error fork_error = last_error();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fork_error;

  status_write.reset();
  int child_error = 0;
  const Result<std::size_t> n = read_handle(status_read.get(), &child_error, sizeof child_error);
  if (n && *n == sizeof child_error) {
    wait_for_pid(pid);
    return Error{child_error};
  }
  // The child is ours and unreaped (children are not reaped behind our back: see
  // reset_child_reaping), so its id still names it here.
  return ChildProcess(pid, open_pidfd(pid));
}

}  // namespace qh::os
