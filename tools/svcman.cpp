// quorvel-svcman: a small service manager for machines where systemd does not run the system
// (containers, CI). It speaks systemd's notify protocol to one service:
//   quorvel-svcman SERVICE [ARGS...]
// binds a notify socket, starts SERVICE with NOTIFY_SOCKET set, waits for READY=1 and says so,
// forwards SIGINT and SIGTERM to the service as SIGTERM (the stop control), and ends with the
// service's exit status once the service has ended, saying how it ended ("service exited with
// status 0", or "service failed: ..." for a non-zero status or a signal, as systemd would show the
// unit failed). It restarts nothing.
// The service runs in a process group of its own, as under systemd: a Ctrl-C at the terminal
// reaches this manager alone, which stops the service only, so the service's managed program
// (in the service's group) keeps running after the stop.
#include <signal.h>
#include <spawn.h>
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
#include <vector>

extern char** environ;

namespace {

volatile sig_atomic_t g_stop_requested = 0;

void on_stop_signal(int) { g_stop_requested = 1; }

void say(const std::string& text) {
  std::fprintf(stdout, "svcman: %s\n", text.c_str());
  std::fflush(stdout);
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

  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env_storage.emplace_back(*e);
  }
  env_storage.push_back("NOTIFY_SOCKET=" + socket_path);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);  // a new group, led by the service
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[1], nullptr, &attributes, argv + 1, envp.data());
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    say(std::string("cannot start ") + argv[1] + ": " + std::strerror(rc));
    return 1;
  }
  say("started " + std::string(argv[1]) + " (pid " + std::to_string(pid) + ")");

  bool ready = false;
  bool stop_sent = false;
  for (;;) {
    if (g_stop_requested && !stop_sent) {
      say("stopping");
      ::kill(pid, SIGTERM);
      stop_sent = true;
    }
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      const int code = exit_status_of(status);
      say(ending_of(status));
      ::unlink(socket_path.c_str());
      ::rmdir(dir_template);
      return code;
    }
    pollfd p{notify, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buffer[4096];
      const ssize_t n = ::recv(notify, buffer, sizeof buffer - 1, 0);
      if (n > 0) {
        buffer[n] = '\0';
        for (char* line = std::strtok(buffer, "\n"); line != nullptr; line = std::strtok(nullptr, "\n")) {
          if (std::strcmp(line, "READY=1") == 0 && !ready) {
            ready = true;
            say("service is running");
          }
        }
      }
    }
  }
}
