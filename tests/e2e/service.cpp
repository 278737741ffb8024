// The service under test and the test binary's options:
//   e2e_tests --target=linux --bin=DIR     the Linux build, started by quorvel-svcman
//   e2e_tests --target=windows --bin=DIR --wine-run=SCRIPT
//                                          the Windows build, registered with and started by
//                                          Wine's service control manager
//   --port=N --client-timeout=S            the control port and client timeout that build was
//                                          made with (this build's own when not given)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "transport/build_constants.hpp"
#include "support.hpp"

extern char** environ;

namespace qh::e2e {
namespace {

struct Options {
  std::string target = "linux";
  std::string bin;
  std::string wine_run;
  bool start_service = true;
  unsigned short port = transport::build::kControlPort;
  int client_timeout = transport::build::kClientTimeoutSeconds;
} g_options;

constexpr const char* kSampleName = "quorvel-helper-sample";


class LinuxService : public Service {
 public:
  void launch(const std::vector<std::string>& args) override {
    std::vector<std::string> argv = {g_options.bin + "/quorvel-svcman", g_options.bin + "/quorvel-helper-service"};
    argv.insert(argv.end(), args.begin(), args.end());
    log_ = scratch_dir() + "/svcman-" + std::to_string(++launches_) + ".log";
    manager_ = spawn_process(argv, log_);
  }
  CommandResult try_launch(const std::vector<std::string>& args) override {
    launch(args);
    return {0, "", ""};
  }
  std::string shown_status() override { return read_log(); }
  // The stand-in's SIGUSR1: the stop control, then a new start, with its descriptor store passed.
  void restart() override {
    auto count = [this] {
      const std::string log = read_log();
      std::size_t n = 0;
      for (std::size_t at = log.find("svcman: service is running\n"); at != std::string::npos;
           at = log.find("svcman: service is running\n", at + 1)) {
        ++n;
      }
      return n;
    };
    const std::size_t before = count();
    ASSERT_EQ(::kill(manager_, SIGUSR1), 0);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (count() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    ASSERT_GT(count(), before) << read_log();
    ASSERT_TRUE(wait_until_serving(60s));
  }
  int stop_status() override {
    if (manager_ <= 0) return -1;
    ::kill(manager_, SIGTERM);  // forwarded to the service as the stop control
    int status = 0;
    ::waitpid(manager_, &status, 0);
    manager_ = -1;
    last_ = reported_ending();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  Ending wait_for_ending() override {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (manager_ > 0) {
      int status = 0;
      if (::waitpid(manager_, &status, WNOHANG) == manager_) {
        manager_ = -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        stop_status();
        last_ = {false, -1, "still running after 30 s; stopped:\n" + read_log()};
        return last_;
      }
      std::this_thread::sleep_for(100ms);
    }
    last_ = reported_ending();
    return last_;
  }
  Ending last_ending() override { return last_; }
  bool reported_running() override { return read_log().find("svcman: service is running\n") != std::string::npos; }
  CommandResult run_from_console(const std::vector<std::string>& args) override {
    std::vector<std::string> argv = {"env", "-u", "NOTIFY_SOCKET", g_options.bin + "/quorvel-helper-service"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
  }
  std::optional<std::string> service_output() override {
    // The manager's own lines begin with "svcman: "; everything else came from the service.
    std::istringstream in(read_log());
    std::string line, out;
    while (std::getline(in, line)) {
      if (line.rfind("svcman: ", 0) != 0) out += line + "\n";
    }
    return out;
  }
  std::string service_path(const std::string& host_path) const override { return host_path; }
  // The service runs only a program that no other account can change: a copy in a folder of the
  // test's own, whoever runs the tests and wherever the build tree lies.
  std::string sample_program() const override {
    static const std::string copy = [] {
      const std::string folder = protected_dir() + "/programs";
      ::mkdir(folder.c_str(), 0755);
      const std::string path = folder + "/" + kSampleName;
      const CommandResult copied = run_command({"install", "-m", "0755", g_options.bin + "/" + kSampleName, path});
      if (copied.status != 0) throw std::runtime_error("copying the sample program: " + copied.err);
      return path;
    }();
    return copy;
  }
  bool is_windows() const override { return false; }

  int pid() override {
    if (manager_ <= 0) return -1;
    for (const ProcessRef& child : child_processes(manager_)) {
      if (executable_name(child.pid).starts_with("quorvel-helper-service")) return child.pid;
    }
    return -1;
  }
  std::vector<ProcessRef> managed_processes() override {
    std::vector<ProcessRef> found;
    const int service = pid();
    if (service <= 0) return found;
    for (const ProcessRef& child : child_processes(service)) {
      if (executable_name(child.pid).starts_with(kSampleName)) found.push_back(child);
    }
    return found;
  }
  bool running(const ProcessRef& process) override { return process_running(process); }
  void end(const ProcessRef& process) override {
    // The start time is compared first, so a number the system has given to another process
    // meanwhile is left alone.
    if (process_running(process)) ::kill(process.pid, SIGKILL);
  }

 private:
  // The stand-in's report of the service's end: "svcman: service exited with status S", or
  // "svcman: service failed: exited with status S" when S is not 0.
  Ending reported_ending() const {
    Ending ending;
    ending.report = read_log();
    std::smatch m;
    if (std::regex_search(ending.report, m, std::regex("svcman: service (?:failed: )?exited with status ([0-9]+)\n"))) {
      ending.ended = true;
      ending.exit_code = std::stoi(m[1]);
    }
    return ending;
  }

  std::string read_log() const {
    std::ifstream in(log_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  pid_t manager_ = -1;
  std::string log_;
  int launches_ = 0;
  Ending last_;
};

class WineService : public Service {
 public:
  void launch(const std::vector<std::string>& args) override {
    wine({"sc", "delete", "QuorvelHelperService"});  // left over from an interrupted run
    const CommandResult created = wine({"sc", "create", "QuorvelHelperService",
                                        "binPath=", service_path(g_options.bin + "/quorvel-helper-service.exe"),
                                        "type=", "own", "start=", "demand"});
    ASSERT_EQ(created.status, 0) << created.out << created.err;
    std::vector<std::string> start = {"sc", "start", "QuorvelHelperService"};
    start.insert(start.end(), args.begin(), args.end());
    const CommandResult started = wine(start);
    ASSERT_EQ(started.status, 0) << started.out << started.err;
  }
  CommandResult try_launch(const std::vector<std::string>& args) override {
    wine({"sc", "delete", "QuorvelHelperService"});
    const CommandResult created = wine({"sc", "create", "QuorvelHelperService",
                                        "binPath=", service_path(g_options.bin + "/quorvel-helper-service.exe"),
                                        "type=", "own", "start=", "demand"});
    if (created.status != 0) return created;
    std::vector<std::string> start = {"sc", "start", "QuorvelHelperService"};
    start.insert(start.end(), args.begin(), args.end());
    return wine(start);
  }
  std::string shown_status() override { return control("status"); }
  void restart() override {
    stop();
    start();
  }
  int stop_status() override {
    // scm-control waits for the service's process to end and prints its exit status; what the
    // service control manager then shows is read apart.
    const std::string out = control("stop");
    last_ = stopped_as_shown();
    wine({"sc", "delete", "QuorvelHelperService"});
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("exit ([0-9]+)\r?\n"))) {
      ADD_FAILURE() << out;
      return -1;
    }
    return std::stoi(m[1]);
  }
  Ending wait_for_ending() override {
    last_ = stopped_as_shown();
    if (!last_.ended) {
      const std::string out = control("stop");
      last_.report = "still not stopped after 30 s: " + last_.report + "stopped:\n" + out;
    }
    wine({"sc", "delete", "QuorvelHelperService"});
    return last_;
  }
  Ending last_ending() override { return last_; }
  bool reported_running() override {
    return wine({"sc", "query", "QuorvelHelperService"}).out.find("RUNNING") != std::string::npos;
  }
  CommandResult run_from_console(const std::vector<std::string>& args) override {
    std::vector<std::string> argv = {g_options.bin + "/quorvel-helper-service.exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    return wine(argv);
  }
  std::optional<std::string> service_output() override { return std::nullopt; }
  std::string service_path(const std::string& host_path) const override {
    std::string path = "Z:" + host_path;
    for (auto& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  }
  std::string sample_program() const override {
    return service_path(g_options.bin + "/quorvel-helper-sample.exe");
  }
  bool is_windows() const override { return true; }

  int pid() override {
    std::smatch m;
    const std::string out = control("children");
    return std::regex_search(out, m, std::regex("pid ([0-9]+)")) ? std::stoi(m[1]) : -1;
  }
  // From a Toolhelp snapshot taken inside Wine: the processes whose parent is the service's.
  std::vector<ProcessRef> managed_processes() override {
    std::vector<ProcessRef> found;
    const std::string out = control("children");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("pid ([0-9]+)"))) return found;
    const int service = std::stoi(m[1]);
    if (service == 0) return found;
    const std::regex child("child ([0-9]+) (.*?)\r?\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), child); it != std::sregex_iterator(); ++it) {
      if ((*it)[2].str().starts_with(kSampleName)) found.push_back({std::stoi((*it)[1]), service, 0});
    }
    return found;
  }
  bool running(const ProcessRef& process) override {
    return process_command(process, "status").find("running") != std::string::npos;
  }
  void end(const ProcessRef& process) override { process_command(process, "terminate"); }

  // Waits (up to 30 s) until the service control manager shows the service stopped, and reads
  // the exit code it shows then. Wine's manager never notices a service process that ended
  // without reporting itself stopped: it goes on showing the service running.
  static Ending stopped_as_shown() {
    Ending ending;
    const std::regex line("state ([0-9]+) win32 ([0-9]+) ");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
      ending.report = control("status");
      std::smatch m;
      if (std::regex_search(ending.report, m, line) && m[1] == "1") {
        ending.ended = true;
        ending.exit_code = std::stoi(m[2]);
        break;
      }
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return ending;
  }

  // Sends a control through the service control manager; returns what scm-control printed.
  static std::string control(const std::string& action) {
    const CommandResult r = wine({g_options.bin + "/scm-control.exe", "QuorvelHelperService", action});
    return r.out + r.err;
  }

  // Asks about (or ends) one process, which must still be the child of the parent it was found
  // under.
  static std::string process_command(const ProcessRef& process, const std::string& action) {
    const CommandResult r = wine({g_options.bin + "/scm-control.exe", "--process", std::to_string(process.pid),
                                  std::to_string(process.parent), action});
    return r.out + r.err;
  }

  static CommandResult wine(std::vector<std::string> args) {
    args.insert(args.begin(), g_options.wine_run);
    // Now and then Wine's process creation fails while the new process starts up (its
    // CreateProcess then reports ERROR_INTERNAL_ERROR, and Wine's start program prints the line
    // below): the command never ran, so it is run again.
    for (int attempt = 1;; ++attempt) {
      CommandResult r = run_command(args, 120s);
      const bool never_ran =
          r.status != 0 && (r.out + r.err).find("ShellExecuteEx failed: Internal error") != std::string::npos;
      if (!never_ran || attempt == 3) return r;
      std::cerr << "Wine could not start " << args[1] << " (attempt " << attempt << "); running it again\n";
    }
  }

 private:
  Ending last_;
};

}  // namespace

std::string send_control(const std::string& action) { return WineService::control(action); }

unsigned short port() { return g_options.port; }
std::chrono::seconds client_timeout() { return std::chrono::seconds(g_options.client_timeout); }

Service& service() {
  static LinuxService linux_service;
  static WineService wine_service;
  if (g_options.target == "windows") return wine_service;
  return linux_service;
}

std::string search_path_folder(const std::string& which) {
  return (std::filesystem::path(g_options.bin).parent_path() / "e2e-search-path" / which).string();
}

namespace {
const char* const kSystemEnvironmentKey = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment";
}  // namespace

std::string system_path_of_services() {
  const CommandResult query = WineService::wine({"reg", "query", kSystemEnvironmentKey, "/v", "PATH"});
  std::smatch m;
  if (!std::regex_search(query.out, m, std::regex("PATH +REG_(?:EXPAND_)?SZ +([^\r\n]*)"))) return {};
  return m[1].str();
}

namespace {

// Puts both search-path folders at the end of the prefix's system PATH, which Wine's service
// manager hands its services when it starts. The value stays in the run's own prefix; a later run
// takes the folders off before it puts them on again.
void put_folders_on_service_path() {
  namespace fs = std::filesystem;
  fs::create_directories(search_path_folder("open"));
  fs::create_directories(search_path_folder("closed"));
  ::chmod(fs::path(search_path_folder("open")).parent_path().c_str(), 0755);
  ::chmod(search_path_folder("open").c_str(), 0777);
  ::chmod(search_path_folder("closed").c_str(), 0755);
  const std::string current = system_path_of_services();
  ASSERT_FALSE(current.empty()) << "the prefix has no system PATH";
  std::string value;
  std::stringstream entries(current);
  for (std::string entry; std::getline(entries, entry, ';');) {
    if (entry.empty() || entry.find("e2e-search-path") != std::string::npos) continue;
    value += entry + ";";
  }
  value += service().service_path(search_path_folder("open")) + ";" + service().service_path(search_path_folder("closed"));
  const CommandResult set = WineService::wine({"reg", "add", kSystemEnvironmentKey, "/v", "PATH", "/t", "REG_EXPAND_SZ", "/d", value, "/f"});
  ASSERT_EQ(set.status, 0) << set.out << set.err;
  run_command({"wineserver", "-w"}, 60s);
}

// Starts the service once for the whole run and stops it at the end.
class ServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (g_options.target == "windows") {
      // Keep one wineserver for the whole run: without it Wine's service manager, and the
      // service with it, goes away whenever the last Wine client exits.
      // The prefix is made (or updated) before the persistent server starts: wineboot waits for
      // the server to go idle, which a persistent one never does.
      const CommandResult boot = WineService::wine({"wineboot", "-i"});
      ASSERT_EQ(boot.status, 0) << boot.err;
      run_command({"wineserver", "-w"}, 60s);
      put_folders_on_service_path();
      wineserver_ = spawn_process({"wineserver", "-f", "-p"}, scratch_dir() + "/wineserver.log");
      // Let Wine's service manager start its own services first. While it waits for one of them
      // to connect, its control pipe is open to whichever process connects first: a service
      // program started from a console at that moment would be taken for that service (its
      // dispatcher call succeeds, and it exits 0 with nothing written). The manager answers a
      // client only once its own services have started.
      WineService::wine({"sc", "query", "QuorvelHelperService"});
    }
    if (g_options.start_service) service().start();
  }
  void TearDown() override {
    if (g_options.start_service) {
      post(Protocol::http1, "/stop");  // the managed process outlives the service otherwise
      service().stop();
    }
    if (wineserver_ > 0) {
      run_command({"wineserver", "-k"}, 30s);
      int status;
      ::waitpid(wineserver_, &status, 0);
      wineserver_ = -1;
    }
  }

 private:
  pid_t wineserver_ = -1;
};

}  // namespace
}  // namespace qh::e2e

namespace qh::e2e {
const std::string& bin_dir() { return g_options.bin; }
}  // namespace qh::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--target=", 0) == 0) qh::e2e::g_options.target = a.substr(9);
    if (a.rfind("--bin=", 0) == 0) qh::e2e::g_options.bin = a.substr(6);
    if (a.rfind("--wine-run=", 0) == 0) qh::e2e::g_options.wine_run = a.substr(11);
    if (a == "--no-service") qh::e2e::g_options.start_service = false;
    if (a.rfind("--port=", 0) == 0) qh::e2e::g_options.port = static_cast<unsigned short>(std::stoi(a.substr(7)));
    if (a.rfind("--client-timeout=", 0) == 0) qh::e2e::g_options.client_timeout = std::stoi(a.substr(17));
  }
  if (qh::e2e::g_options.bin.empty()) {
    std::fprintf(stderr, "usage: %s --target=linux|windows --bin=DIR [--wine-run=SCRIPT] [--port=N] [--client-timeout=S]\n",
                 argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::AddGlobalTestEnvironment(new qh::e2e::ServiceEnvironment);
  const int result = RUN_ALL_TESTS();
  // Once every repetition is over: the environment is set up and torn down once per repetition.
  qh::e2e::run_command({"rm", "-rf", qh::e2e::scratch_dir(), qh::e2e::protected_dir()}, std::chrono::seconds(30));
  return result;
}
