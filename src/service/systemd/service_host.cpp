// The Linux service host, for systemd's Type=notify services: the notify socket stands in for the
// service control dispatcher, READY=1 for the running report, SIGTERM (and SIGINT and SIGHUP) for
// the stop control, and systemd's file descriptor store for what the next instance of the service
// needs to manage a program this one leaves running.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "managed/process_slot.hpp"
#include "os/console.hpp"
#include "os/error.hpp"
#include "os/handle.hpp"
#include "os/process.hpp"
#include "os/system.hpp"
#include "service/service_body.hpp"
#include "service/service_host.hpp"
#include "service/startup_error.hpp"

namespace qh::service {
namespace {

// The names under which the program is kept in the service manager's store: its pidfd, under a
// name that carries its process group id (the pidfd alone cannot name the group once the program
// itself has ended while a process it started runs on), and the read end of its output pipe.
constexpr const char* kProgramName = "program.";
constexpr const char* kProgramOutputName = "program-stderr";

// Connects to the service manager's notify socket.
os::Result<os::OwnedHandle> connect_notify_socket() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  // Not started by a service manager.
  if (name == nullptr || name[0] == '\0') return os::Error{ENOTCONN};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(name);
  if (length >= sizeof addr.sun_path) return os::Error{ENAMETOOLONG};
  std::memcpy(addr.sun_path, name, length);
  if (name[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  os::OwnedHandle fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return os::last_error();
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), size) != 0) return os::last_error();
  return fd;
}

// One notify message, with `fd` attached when it is valid; 0 or the error.
int notify(int socket, const std::string& message, int fd = -1) {
  iovec part{const_cast<char*>(message.data()), message.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  }
  return ::sendmsg(socket, &header, MSG_NOSIGNAL) == static_cast<ssize_t>(message.size()) ? 0 : errno;
}

// What the service manager passed back from its store (LISTEN_FDS, from descriptor 3 on, named
// by LISTEN_FDNAMES), for this process only (LISTEN_PID). The variables are removed, so that the
// program does not take them for its own; every descriptor is made close-on-exec.
std::vector<std::pair<std::string, os::OwnedHandle>> take_passed_descriptors() {
  std::vector<std::pair<std::string, os::OwnedHandle>> passed;
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  const std::string names = std::getenv("LISTEN_FDNAMES") ? std::getenv("LISTEN_FDNAMES") : "";
  const bool ours = pid != nullptr && count != nullptr && std::strtol(pid, nullptr, 10) == ::getpid();
  const long n = ours ? std::strtol(count, nullptr, 10) : 0;
  std::size_t at = 0;
  for (long i = 0; i < n && i < 64; ++i) {
    const int fd = 3 + static_cast<int>(i);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const std::size_t end = std::min(names.find(':', at), names.size());
    passed.emplace_back(at <= names.size() ? names.substr(at, end - at) : std::string(), os::OwnedHandle(fd));
    at = end + 1;
  }
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return passed;
}

// Takes back a program that the last instance of the service left running, if the service
// manager kept it (and returns the name it is kept under); everything else it passed is closed.
std::string adopt_kept_program() {
  os::OwnedHandle pidfd, output;
  int group = -1;
  for (auto& [name, fd] : take_passed_descriptors()) {
    if (name.starts_with(kProgramName) && name.size() > std::strlen(kProgramName)) {
      group = static_cast<int>(std::strtol(name.c_str() + std::strlen(kProgramName), nullptr, 10));
      pidfd = std::move(fd);
    } else if (name == kProgramOutputName) {
      output = std::move(fd);
    }
  }
  if (!pidfd || group <= 1) return {};
  managed::adopt_managed_process(os::adopt_left_program(group, std::move(pidfd)), std::move(output));
  return kProgramName + std::to_string(group);
}

}  // namespace

int run_service_dispatch() {
  // The stop signals are taken by this thread alone, with sigwait: every thread started from
  // here on inherits the blocked mask. SIGHUP (a terminal that went away, for a service started
  // from one) is a stop too, not an end by its default action that a service manager counts as
  // a clean exit.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that goes away must not end the service.
  signal(SIGPIPE, SIG_IGN);
  os::reset_child_reaping();
  os::raise_descriptor_limit();

  os::Result<os::OwnedHandle> notify_socket = connect_notify_socket();
  if (!notify_socket) {
    os::write_stderr(failure_line(Winapi{notify_socket.error().code}));
    return 1;
  }
  // The socket is the service's alone: the managed program inherits the environment and must
  // not report to the service manager in the service's name. No other thread runs yet.
  ::unsetenv("NOTIFY_SOCKET");
  const int fd = notify_socket->release();  // open for the life of the process

  // Each program is kept in the service manager's store until it is stopped, so that a restart of
  // the service (systemd keeps the store across one) finds it; the store keeps duplicates, which
  // is why the old entries are removed first.
  managed::ProgramKeeper keeper;
  auto kept_name = std::make_shared<std::string>(adopt_kept_program());
  keeper.keep = [fd, kept_name](const os::ChildProcess& program, os::NativeHandle read_end) {
    if (!program.pidfd()) return;  // before Linux 5.3: nothing that names the program for sure
    *kept_name = kProgramName + std::to_string(program.pid());
    notify(fd, "FDSTORE=1\nFDNAME=" + *kept_name, program.pidfd());
    notify(fd, std::string("FDSTORE=1\nFDNAME=") + kProgramOutputName, read_end);
  };
  keeper.forget = [fd, kept_name] {
    if (!kept_name->empty()) notify(fd, "FDSTOREREMOVE=1\nFDNAME=" + *kept_name);
    notify(fd, std::string("FDSTOREREMOVE=1\nFDNAME=") + kProgramOutputName);
    kept_name->clear();
  };
  managed::set_program_keeper(std::move(keeper));

  std::thread([fd] {
    HostReports host;
    // Ready only once the listener is bound: a service whose port is taken then fails its start.
    host.running = [fd](std::function<void()>) { return notify(fd, "READY=1"); };
    const std::optional<int> failure = run_service(host);
    // The control API has failed and its line is on standard error: a non-zero exit, so that the
    // service manager shows the service failed (and restarts it where the unit says so) instead of
    // one that is active and serves nothing.
    if (failure) {
      std::fflush(stdout);
      _exit(kServeFailureExitStatus);
    }
  }).detach();

  for (;;) {
    int sig = 0;
    if (sigwait(&stop_signals, &sig) == 0) {
      std::fflush(stdout);
      _exit(0);
    }
  }
}

}  // namespace qh::service
