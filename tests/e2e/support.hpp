// Driving the built service from outside, as its clients do: real curl and nghttp processes,
// raw sockets where the exact bytes matter, and the service started by its real service manager
// (the notify-protocol stand-in on Linux, Wine's service control manager for the Windows build).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http2_frame.hpp"

namespace qh::e2e {

using namespace std::chrono_literals;

struct CommandResult {
  int status = -1;  // exit status; 128 + signal when killed; -1 on time-out
  std::string out;
  std::string err;
};

// Starts a program in the background with its standard output and error appended to `log`.
int spawn_process(const std::vector<std::string>& argv, const std::string& log);

// Runs a program to its end (or kills it after `timeout`) and collects its output.
CommandResult run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = 60s);

enum class Protocol { http1, http2 };
const char* protocol_name(Protocol p);

struct HttpReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const;  // "" when absent
  std::size_t count(const std::string& name) const { return headers.count(name); }
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/ping";
  std::optional<std::string> content_type;  // no Content-Type header when empty
  std::optional<std::string> body;
  std::vector<std::string> extra_headers;   // "Name: value"
};

// One request with curl, over HTTP/1.1 or HTTP/2 with prior knowledge.
HttpReply http(Protocol protocol, const HttpRequest& request);

// Shorthands.
HttpReply get(Protocol protocol, const std::string& target);
HttpReply post(Protocol protocol, const std::string& target, const std::string& body = "");
HttpReply post_json(Protocol protocol, const std::string& target, const std::string& body);

// The port the service under test listens on (--port, else this build's own) and the client
// timeout it was built with (--client-timeout, else this build's own).
unsigned short port();
std::chrono::seconds client_timeout();
// "http://127.0.0.1:PORT"
std::string base_url();

// A new connection to the service (a descriptor the caller closes), or -1.
int open_connection();

// Sends raw bytes on a new connection and reads until the server closes it or `quiet` passes
// without a byte. A `receive_buffer` size, set before connecting, keeps the client's window small.
std::string raw_exchange(const std::string& bytes, std::chrono::milliseconds quiet = 1500ms, int receive_buffer = 0);
// The same, but done as soon as what was read holds `until` (a reply the test waits for on a
// connection that the server rightly keeps open).
std::string raw_exchange_until(const std::string& bytes, const std::string& until, std::chrono::milliseconds quiet);
// Reads from a connection of the caller's until the server closes it, `quiet` passes without a
// byte, or (if given) what was read holds `until`.
std::string read_until_quiet(int fd, std::chrono::milliseconds quiet, const std::string& until = {});

// JSON string literal for `text` (quotes included).
std::string json_string(const std::string& text);

// The object-form start body.
std::string start_body(const std::string& path, const std::string& arg);

// A process the test started, or found among the children of one it started: its id, the id of
// the parent it was found under, and (Linux) its start time, which tells a reused id apart.
struct ProcessRef {
  int pid = -1;
  int parent = -1;
  unsigned long long started = 0;
};

// How the service ended, as its service manager shows it.
struct Ending {
  // The manager shows the service ended: the stand-in has reported its exit (Linux); the service
  // control manager shows it stopped, with no process (Windows).
  bool ended = false;
  // Linux: the service's exit status, as the stand-in reports it. Windows: the dwWin32ExitCode
  // that the service control manager shows for the stopped service.
  int exit_code = -1;
  std::string report;  // what the manager said, for failure messages
};

// The service under test.
class Service {
 public:
  virtual ~Service() = default;
  // Has the service manager start the service (with start arguments) and returns at once.
  virtual void launch(const std::vector<std::string>& args = {}) = 0;
  // The same, returning what the start command said instead of requiring it to succeed (Linux:
  // the stand-in is started, which always succeeds at first).
  virtual CommandResult try_launch(const std::vector<std::string>& args = {}) = 0;
  // What the service manager shows for the service now: "state S win32 W ..." (Windows).
  virtual std::string shown_status() = 0;
  // A restart as the service manager makes one (systemctl restart; on Windows a stop and a new
  // start), returning once the new instance serves.
  virtual void restart() = 0;
  // The stop control; returns the exit status of the service's process once it has ended.
  virtual int stop_status() = 0;
  // Waits (up to 30 s) for the service to end without a stop control; how the manager shows it.
  virtual Ending wait_for_ending() = 0;
  // How the manager showed the service's last end, after stop_status() or wait_for_ending().
  virtual Ending last_ending() = 0;
  // Whether the service manager was told that the service runs.
  virtual bool reported_running() = 0;
  // Starts the program as a person would from a console, outside any service manager.
  virtual CommandResult run_from_console(const std::vector<std::string>& args) = 0;
  // What the service wrote to its standard output and error while it ran under its manager;
  // nullopt where that cannot be seen: a service that the Windows service control manager starts
  // has no standard streams at all, so there the platform itself keeps it silent.
  virtual std::optional<std::string> service_output() = 0;
  // How the service names a file the test created on this machine.
  virtual std::string service_path(const std::string& host_path) const = 0;
  virtual std::string sample_program() const = 0;  // as the service names it
  virtual bool is_windows() const = 0;
  // The service's process (the service manager's child; on Windows its Windows process id), or
  // -1 while none runs.
  virtual int pid() = 0;
  // The managed processes that run now: the service's children that are the sample program.
  virtual std::vector<ProcessRef> managed_processes() = 0;
  // Whether a process found that way still runs, and ending it; both act on nothing else.
  virtual bool running(const ProcessRef& process) = 0;
  virtual void end(const ProcessRef& process) = 0;

  // launch() and wait until GET /ping answers.
  void start(const std::vector<std::string>& args = {});
  // The stop control, which must end the process with status 0.
  void stop();
};

// The service chosen by the test binary's --target (linux or windows) and --bin options.
Service& service();

// Asks `condition` every `interval` until it holds (true) or `timeout` passes (false).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s,
                std::chrono::milliseconds interval = 100ms);

// Waits until GET /ping answers 200 (true) or `timeout` passes (false).
bool wait_until_serving(std::chrono::milliseconds timeout);
// Waits until the port refuses connections.
bool wait_until_closed(std::chrono::milliseconds timeout);

// Linux: the running (not ended, not zombie) children of a process, with their start times.
std::vector<ProcessRef> child_processes(int pid);
// Linux: the file a process runs, without the " (deleted)" of a rebuilt one; "" when unknown.
std::string executable_name(int pid);
// Linux: whether the process still runs (the same one: its start time is compared).
bool process_running(const ProcessRef& process);

// The Linux processes whose parent is `parent` (for the service: the managed process it started
// and has not reaped yet).
std::vector<int> children_of(int parent);

// A field of a Linux process's status that is a number (`field` as "Threads:"), or -1 when it
// cannot be read.
long status_number(int pid, std::string_view field);
// A size field of it in KiB (`field` as "VmRSS:"), or 0 when it cannot be read; resident_kib is
// its resident memory.
std::size_t status_kib(int pid, std::string_view field);
std::size_t resident_kib(int pid);

// The texts a refused start is answered with: a digest that is not the expected one (empty where
// the service may not show it), and the allowed program where other accounts could change
// `object`.
std::string refusal(const std::string& digest_text);
std::string location_refusal(const std::string& object, const std::string& problem);

// `argv` run as the other local account of the tests, through setpriv: uid and gid 65534 and no
// supplementary groups, a real second account rather than root pretending to be one.
std::vector<std::string> as_other_account_argv(const std::vector<std::string>& argv);

// SHA-256 as an independent tool computes it.
std::string sha256sum(const std::string& path);

// A directory that lives for the test run.
const std::string& scratch_dir();
// A directory of mode 0755 that lives for the test run, in folders no other account can change
// (beside the build's bin directory, not in /tmp, whose sticky folder others may add to): the
// service starts programs from below it.
const std::string& protected_dir();

// Every open of a folder or of a file in it, seen by the kernel (inotify), whoever opens it.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& folder);
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  bool ok() const { return fd_ >= 0; }
  // The names opened since the last call ("." for the folder itself).
  std::vector<std::string> opened();

 private:
  int fd_;
};

// The build's bin directory (--bin), as this machine names it.
const std::string& bin_dir();

}  // namespace qh::e2e

namespace qh::e2e {

// Windows only: a folder the run puts on the service's PATH (through the Wine prefix's system
// environment, before Wine's service manager starts): "open", which every account may write,
// or "closed", which only its owner may. As this machine names it.
std::string search_path_folder(const std::string& which);

// Windows only: the system PATH in the prefix's registry, which Wine's service manager gave the
// service when it started.
std::string system_path_of_services();

// Windows only: sends a control to the service through Wine's service control manager and
// returns what scm-control printed ("control C: ok" or "control C: error E").
std::string send_control(const std::string& action);

}  // namespace qh::e2e
