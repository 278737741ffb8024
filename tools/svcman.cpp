// quorvel-svcman: a small service manager for machines where systemd does not run the system
// (containers, CI). It speaks systemd's notify protocol to one service:
//   quorvel-svcman SERVICE [ARGS...]
// binds a notify socket, starts SERVICE with NOTIFY_SOCKET set, waits for READY=1 and says so,
// forwards SIGINT, SIGTERM and SIGHUP to the service as SIGTERM (the stop control), and ends with
// the service's exit status once the service has ended, saying how it ended ("service exited with
// status 0", or "service failed: ..." for a non-zero status or a signal, as systemd would show the
// unit failed). It restarts nothing by itself; SIGUSR1 restarts the service as `systemctl
// restart` does: the stop control, then, once the service has ended, a new start.
// It keeps a file descriptor store as systemd does (FDSTORE=1 with FDNAME=, FDSTOREREMOVE=1):
// across a restart the stored descriptors are passed to the new instance (LISTEN_FDS from
// descriptor 3, LISTEN_FDNAMES, LISTEN_PID); when the manager ends, they are closed, as
// systemd releases a unit's store when it is stopped.
// The service runs in a process group of its own, as under systemd: a Ctrl-C at the terminal
// reaches this manager alone, which stops the service only (the service's managed program has a
// session of its own and keeps running after the stop).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

volatile sig_atomic_t g_stop_requested = 0;
volatile sig_atomic_t g_restart_requested = 0;

void on_stop_signal(int) { g_stop_requested = 1; }
void on_restart_signal(int) { g_restart_requested = 1; }

void say(const std::string& text) {
  std::fprintf(stdout, "svcman: %s\n", text.c_str());
  std::fflush(stdout);
}

// The file descriptor store: each stored descriptor with its name, in the order stored.
std::vector<std::pair<std::string, int>> g_store;
constexpr std::size_t kStoreMax = 16;  // as FileDescriptorStoreMax= bounds systemd's

// One notify datagram: its lines, and the descriptors it carried (stored or closed here).
void handle_message(const std::string& text, std::vector<int> fds, bool& ready_line) {
  bool store = false, remove = false;
  std::string name = "stored";
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    if (line == "READY=1") ready_line = true;
    if (line == "FDSTORE=1") store = true;
    if (line == "FDSTOREREMOVE=1") remove = true;
    if (line.rfind("FDNAME=", 0) == 0) name = line.substr(7);
    at = end + 1;
  }
  if (remove) {
    for (auto it = g_store.begin(); it != g_store.end();) {
      if (it->first == name) {
        ::close(it->second);
        it = g_store.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const int fd : fds) {
    if (store && g_store.size() < kStoreMax) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      g_store.emplace_back(name, fd);
    } else {
      ::close(fd);
    }
  }
}

// Receives one notify datagram if one comes within `timeout_ms` (and says so when it makes the
// service ready for the first time); whether one came.
bool receive_notify(int notify, int timeout_ms, bool& ready) {
  pollfd p{notify, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char buffer[4096];
  alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))];
  iovec part{buffer, sizeof buffer - 1};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(notify, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (n < 0) return false;
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  bool ready_line = false;
  handle_message(std::string(buffer, static_cast<std::size_t>(n)), std::move(fds), ready_line);
  if (ready_line && !ready) {
    ready = true;
    say("service is running");
  }
  return true;
}

// Starts the service with the store passed as systemd passes it; the child's pid, or -1.
pid_t start_service(char** argv, const std::vector<std::string>& env_base) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::vector<std::string> env = env_base;
  if (!g_store.empty()) {
    // Out of the way first, then into place from 3 on: no move overwrites a descriptor still to move.
    std::vector<int> high;
    for (const auto& [name, fd] : g_store) high.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
    std::string names;
    for (std::size_t i = 0; i < high.size(); ++i) {
      ::dup2(high[i], 3 + static_cast<int>(i));  // dup2 leaves the copy inheritable
      names += (i ? ":" : "") + g_store[i].first;
    }
    env.push_back("LISTEN_FDS=" + std::to_string(g_store.size()));
    env.push_back("LISTEN_FDNAMES=" + names);
    env.push_back("LISTEN_PID=" + std::to_string(::getpid()));
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::setpgid(0, 0);  // a new group, led by the service
  struct sigaction plain{};
  plain.sa_handler = SIG_DFL;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) ::sigaction(sig, &plain, nullptr);
  ::execve(argv[0], argv, envp.data());
  std::fprintf(stdout, "svcman: cannot start %s: %s\n", argv[0], std::strerror(errno));
  std::fflush(stdout);
  ::_exit(127);
}

int exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// How the service ended, as systemd would judge it: a non-zero exit or a signal is a failure.
std::string ending_of(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "service exited with status 0";
  if (WIFEXITED(status)) return "service failed: exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // The signal's name as systemd shows it (SIGKILL), not strsignal's description ("Killed").
    const char* abbreviation = sigabbrev_np(WTERMSIG(status));
    const std::string name = abbreviation != nullptr ? std::string("SIG") + abbreviation : "an unnamed signal";
    return "service failed: killed by signal " + std::to_string(WTERMSIG(status)) + " (" + name + ")";
  }
  return "service failed: ended with wait status " + std::to_string(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SERVICE [ARGS...]\n", argv[0]);
    return 2;
  }
  char dir_template[] = "/tmp/quorvel-svcman-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    std::perror("svcman: mkdtemp");
    return 1;
  }
  const std::string socket_path = std::string(dir_template) + "/notify";
  const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (notify < 0 || ::bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("svcman: notify socket");
    return 1;
  }

  struct sigaction action{};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  struct sigaction restart{};
  restart.sa_handler = on_restart_signal;
  sigemptyset(&restart.sa_mask);
  ::sigaction(SIGUSR1, &restart, nullptr);

  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env_storage.emplace_back(*e);
  }
  env_storage.push_back("NOTIFY_SOCKET=" + socket_path);
  pid_t pid = start_service(argv + 1, env_storage);
  if (pid < 0) {
    say(std::string("cannot start ") + argv[1] + ": " + std::strerror(errno));
    return 1;
  }
  say("started " + std::string(argv[1]) + " (pid " + std::to_string(pid) + ")");

  bool ready = false;
  bool stop_sent = false;
  bool restarting = false;
  for (;;) {
    if (g_stop_requested && !stop_sent) {
      say("stopping");
      ::kill(pid, SIGTERM);
      stop_sent = true;
    }
    if (g_restart_requested && !stop_sent) {
      g_restart_requested = 0;
      say("restarting");
      ::kill(pid, SIGTERM);
      stop_sent = true;
      restarting = true;
    }
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // What the service sent before it ended counts (a descriptor stored on its way out).
      while (receive_notify(notify, 0, ready)) {
      }
      const int code = exit_status_of(status);
      say(ending_of(status));
      if (restarting && !g_stop_requested) {
        restarting = false;
        stop_sent = false;
        ready = false;
        pid = start_service(argv + 1, env_storage);
        if (pid < 0) return 1;
        say("started " + std::string(argv[1]) + " (pid " + std::to_string(pid) + ")");
        continue;
      }
      for (const auto& [name, fd] : g_store) ::close(fd);  // as systemd releases a stopped unit's store
      ::unlink(socket_path.c_str());
      ::rmdir(dir_template);
      return code;
    }
    receive_notify(notify, 100, ready);
  }
}
