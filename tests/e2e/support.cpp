#include "support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace qh::e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

int connect_loopback(int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

namespace {

// Starts argv with standard input from /dev/null and its output in the given files (appended).
pid_t spawn_with_files(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (err == out) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

}  // namespace

int spawn_process(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = spawn_with_files(argv, log, log);
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  // Output goes to files, not pipes: daemons that a command starts (wineserver, Wine's service
  // manager) inherit its output handles and would keep a pipe open long after the command ended.
  static std::atomic<int> counter{0};
  const std::string base = scratch_dir() + "/cmd-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  CommandResult result;
  const pid_t pid = spawn_with_files(argv, base + ".out", base + ".err");
  if (pid < 0) {
    result.err = std::string("cannot run ") + argv[0] + ": " + std::strerror(errno);
    return result;
  }
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  bool timed_out = false;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  result.out = read_file(base + ".out");
  result.err = read_file(base + ".err");
  ::unlink((base + ".out").c_str());
  ::unlink((base + ".err").c_str());
  if (timed_out) {
    result.status = -1;
  } else if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else {
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

int open_connection() { return connect_loopback(); }

std::string base_url() { return "http://127.0.0.1:" + std::to_string(port()); }

const char* protocol_name(Protocol p) { return p == Protocol::http1 ? "HTTP/1.1" : "HTTP/2"; }

std::string HttpReply::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

HttpReply http(Protocol protocol, const HttpRequest& request) {
  // Clients run on several threads at once: each request needs files of its own.
  static std::atomic<int> counter{0};
  const std::string base = scratch_dir() + "/curl-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  std::vector<std::string> argv = {"curl", "-sS", "--path-as-is", "--max-time", "60",
                                   "-D", base + ".head", "-o", base + ".body"};
  if (protocol == Protocol::http2) argv.push_back("--http2-prior-knowledge");
  if (request.method == "HEAD") {
    argv.push_back("-I");
  } else {
    argv.insert(argv.end(), {"-X", request.method});
  }
  if (request.body) {
    write_file(base + ".req", *request.body);
    argv.insert(argv.end(), {"--data-binary", "@" + base + ".req"});
  }
  // Without this curl would add a form content type to every body.
  argv.insert(argv.end(), {"-H", request.content_type ? "Content-Type: " + *request.content_type : "Content-Type:"});
  for (const auto& h : request.extra_headers) argv.insert(argv.end(), {"-H", h});
  argv.push_back(base_url() + request.target);
  const CommandResult r = run_command(argv, 90s);
  HttpReply reply;
  if (r.status != 0) {
    ADD_FAILURE() << "curl failed (" << r.status << "): " << r.err;
    return reply;
  }
  const std::string head_text = read_file(base + ".head");
  std::istringstream head(head_text);
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      reply.headers.clear();
      reply.status = std::stoi(line.substr(line.find(' ') + 1, 3));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    reply.headers.emplace(name, value);
  }
  reply.body = read_file(base + ".body");
  // With -I curl writes the head to the output as well: what follows it would be body bytes.
  if (request.method == "HEAD" && reply.body.rfind(head_text, 0) == 0) reply.body.erase(0, head_text.size());
  for (const char* ext : {".head", ".body", ".req"}) ::unlink((base + ext).c_str());
  return reply;
}

HttpReply get(Protocol protocol, const std::string& target) { return http(protocol, {"GET", target, {}, {}, {}}); }

HttpReply post(Protocol protocol, const std::string& target, const std::string& body) {
  return http(protocol, {"POST", target, {}, body, {}});
}

HttpReply post_json(Protocol protocol, const std::string& target, const std::string& body) {
  return http(protocol, {"POST", target, "application/json", body, {}});
}

namespace {

std::string exchange(const std::string& bytes, const std::string& until, std::chrono::milliseconds quiet,
                     int receive_buffer) {
  const int fd = connect_loopback(receive_buffer);
  if (fd < 0) return {};
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out = read_until_quiet(fd, quiet, until);
  ::close(fd);
  return out;
}

}  // namespace

std::string read_until_quiet(int fd, std::chrono::milliseconds quiet, const std::string& until) {
  std::string out;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(quiet.count())) > 0) {
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (!until.empty() && out.find(until) != std::string::npos) break;
  }
  return out;
}

std::string raw_exchange(const std::string& bytes, std::chrono::milliseconds quiet, int receive_buffer) {
  return exchange(bytes, "", quiet, receive_buffer);
}

std::string raw_exchange_until(const std::string& bytes, const std::string& until, std::chrono::milliseconds quiet) {
  return exchange(bytes, until, quiet, 0);
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", b);
      out.append(esc);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string refusal(const std::string& digest_text) {
  static const std::string expected = get(Protocol::http1, "/ping").body;
  return "The SHA256 hash of the program requesting execution is: " + digest_text +
         ". The helper program only allows execution of applications with the SHA256 hash: " + expected + ".";
}

std::string location_refusal(const std::string& object, const std::string& problem) {
  return "The helper program only allows execution of applications that no other account can change: " + object +
         ": " + problem + ".";
}

std::vector<std::string> as_other_account_argv(const std::vector<std::string>& argv) {
  std::vector<std::string> as_other = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  as_other.insert(as_other.end(), argv.begin(), argv.end());
  return as_other;
}

std::string sha256sum(const std::string& path) {
  const CommandResult r = run_command({"sha256sum", path});
  return r.out.substr(0, 64);
}

std::string start_body(const std::string& path, const std::string& arg) {
  return "{\"path\":" + json_string(path) + ",\"arg\":" + json_string(arg) + "}";
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(interval);
  }
  return false;
}

bool wait_until_serving(std::chrono::milliseconds timeout) {
  return eventually(
      [] {
        const std::string reply =
            raw_exchange("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 2s);
        return reply.rfind("HTTP/1.1 200", 0) == 0;
      },
      timeout);
}

bool wait_until_closed(std::chrono::milliseconds timeout) {
  return eventually(
      [] {
        const int fd = connect_loopback();
        if (fd < 0) return true;
        ::close(fd);
        return false;
      },
      timeout);
}

namespace {

// The fields of /proc/PID/stat after the command name: [0] is the state, [19] the start time.
std::vector<std::string> stat_fields(int pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields;
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return fields;
  std::istringstream in(stat.substr(paren + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// The start time of a running process, or nothing once it has ended (zombies included).
std::optional<unsigned long long> start_time(int pid) {
  const std::vector<std::string> fields = stat_fields(pid);
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  return std::stoull(fields[19]);
}

}  // namespace

std::vector<ProcessRef> child_processes(int pid) {
  std::vector<ProcessRef> children;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(tasks, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::istringstream in(read_file(it->path().string() + "/children"));
    for (int child; in >> child;) {
      if (const auto started = start_time(child)) children.push_back({child, pid, *started});
    }
  }
  return children;
}

std::string executable_name(int pid) {
  std::error_code ec;
  std::string name = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
  if (ec) return {};
  // A running program whose file has been rebuilt meanwhile shows as "... (deleted)".
  if (const auto deleted = name.find(" (deleted)"); deleted != std::string::npos) name.erase(deleted);
  return name;
}

bool process_running(const ProcessRef& process) {
  const auto started = start_time(process.pid);
  return started && *started == process.started;
}

std::vector<int> children_of(int parent) {
  std::vector<int> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces and parentheses, so read after the last ")".
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    int ppid = 0;
    if (rest >> state >> ppid && ppid == parent) children.push_back(std::stoi(entry.path().filename().string()));
  }
  return children;
}

long status_number(int pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

std::size_t status_kib(int pid, std::string_view field) {
  const long kib = status_number(pid, field);
  return kib < 0 ? 0 : static_cast<std::size_t>(kib);
}

std::size_t resident_kib(int pid) { return status_kib(pid, "VmRSS:"); }

void Service::start(const std::vector<std::string>& args) {
  ASSERT_TRUE(wait_until_closed(10s)) << "port " << port() << " is already taken";
  launch(args);
  ASSERT_TRUE(wait_until_serving(60s)) << "the service did not come up";
}

void Service::stop() {
  EXPECT_EQ(stop_status(), 0);
  EXPECT_TRUE(wait_until_closed(30s));
}

const std::string& protected_dir() {
  static const std::string dir = [] {
    std::string tmpl = std::filesystem::path(bin_dir()).parent_path().string() + "/e2e-protected-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr || ::chmod(tmpl.c_str(), 0755) != 0) {
      throw std::runtime_error("cannot make a folder beside " + bin_dir() + ": " + std::strerror(errno));
    }
    return tmpl;
  }();
  return dir;
}

OpenWatch::OpenWatch(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS) < 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

OpenWatch::~OpenWatch() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> OpenWatch::opened() {
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      names.push_back(event->len > 0 ? std::string(event->name) : ".");
      at += sizeof(inotify_event) + event->len;
    }
  }
  return names;
}

const std::string& scratch_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/quorvel-e2e-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    // Every account may reach what lies in it: a refusal shows the digest of such a file only.
    if (made == nullptr || ::chmod(made, 0755) != 0) throw std::runtime_error("mkdtemp");
    return std::string(made);
  }();
  return dir;
}

}  // namespace qh::e2e
