// The Linux service host, for systemd's Type=notify services: the notify socket stands in for the
// service control dispatcher, READY=1 for the running report, SIGTERM (and SIGINT) for the stop
// control.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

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

bool notify_ready(int fd) {
  static constexpr char kReady[] = "READY=1";
  return ::send(fd, kReady, sizeof kReady - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kReady - 1);
}

}  // namespace

int run_service_dispatch() {
  // The stop signals are taken by this thread alone, with sigwait: every thread started from
  // here on inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that goes away must not end the service.
  signal(SIGPIPE, SIG_IGN);
  os::reset_child_reaping();
  os::raise_descriptor_limit();

  os::Result<os::OwnedHandle> notify = connect_notify_socket();
  if (!notify) {
    os::write_stderr(failure_line(Winapi{notify.error().code}));
    return 1;
  }
  // The socket is the service's alone: the managed program inherits the environment and must
  // not report to the service manager in the service's name. No other thread runs yet.
  ::unsetenv("NOTIFY_SOCKET");

  std::thread([fd = notify->release()] {
    const std::optional<int> failure = run_service([fd] {
      const bool sent = notify_ready(fd);
      ::close(fd);
      return sent;
    });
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
