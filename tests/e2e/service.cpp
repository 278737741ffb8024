// The service under test and the test binary's options:
//   e2e_tests --target=linux --bin=DIR     the Linux build, started by quorvel-svcman
//   e2e_tests --target=windows --bin=DIR --wine-run=SCRIPT
//                                          the Windows build, registered with and started by
//                                          Wine's service control manager
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support.hpp"

extern char** environ;

namespace qh::e2e {
namespace {

struct Options {
  std::string target = "linux";
  std::string bin;
  std::string wine_run;
} g_options;

pid_t spawn_with_output(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

class LinuxService : public Service {
 public:
  void start() override {
    ASSERT_TRUE(wait_until_closed(10s)) << "port 47890 is already taken";
    manager_ = spawn_with_output({g_options.bin + "/quorvel-svcman", g_options.bin + "/quorvel-helper-service"},
                                 scratch_dir() + "/svcman.log");
    ASSERT_TRUE(wait_until_serving(30s)) << "the service did not come up";
  }
  void stop() override {
    if (manager_ <= 0) return;
    ::kill(manager_, SIGTERM);
    int status = 0;
    ::waitpid(manager_, &status, 0);
    manager_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "service exit status " << status;
    EXPECT_TRUE(wait_until_closed(10s));
  }
  std::string service_path(const std::string& host_path) const override { return host_path; }
  std::string sample_program() const override { return g_options.bin + "/quorvel-helper-sample"; }
  bool is_windows() const override { return false; }

 private:
  pid_t manager_ = -1;
};

class WineService : public Service {
 public:
  void start() override {
    ASSERT_TRUE(wait_until_closed(10s)) << "port 47890 is already taken";
    wine({"sc", "delete", "QuorvelHelperService"});  // left over from an interrupted run
    const CommandResult created = wine({"sc", "create", "QuorvelHelperService",
                                        "binPath=", service_path(g_options.bin + "/quorvel-helper-service.exe"),
                                        "type=", "own", "start=", "demand"});
    ASSERT_EQ(created.status, 0) << created.out << created.err;
    const CommandResult started = wine({"sc", "start", "QuorvelHelperService"});
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    ASSERT_TRUE(wait_until_serving(60s)) << "the service did not come up under Wine";
  }
  void stop() override {
    // The service ends its process from inside the stop control without reporting a stopped
    // state, so what counts is the process's exit status, which scm-control waits for.
    const CommandResult stopped = wine({g_options.bin + "/scm-control.exe", "QuorvelHelperService", "stop"});
    EXPECT_TRUE(std::regex_search(stopped.out, std::regex("exit 0\r?\n"))) << stopped.out << stopped.err;
    EXPECT_TRUE(wait_until_closed(30s));
    wine({"sc", "delete", "QuorvelHelperService"});
  }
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

  static CommandResult wine(std::vector<std::string> args) {
    args.insert(args.begin(), g_options.wine_run);
    return run_command(args, 120s);
  }
};

}  // namespace

Service& service() {
  static LinuxService linux_service;
  static WineService wine_service;
  if (g_options.target == "windows") return wine_service;
  return linux_service;
}

namespace {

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
      wineserver_ = spawn_with_output({"wineserver", "-f", "-p"}, scratch_dir() + "/wineserver.log");
    }
    service().start();
  }
  void TearDown() override {
    post(Protocol::http1, "/stop");  // the managed process outlives the service otherwise
    service().stop();
    if (wineserver_ > 0) {
      run_command({"wineserver", "-k"}, 30s);
      int status;
      ::waitpid(wineserver_, &status, 0);
    }
    run_command({"rm", "-rf", scratch_dir()}, 30s);
  }

 private:
  pid_t wineserver_ = -1;
};

}  // namespace
}  // namespace qh::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--target=", 0) == 0) qh::e2e::g_options.target = a.substr(9);
    if (a.rfind("--bin=", 0) == 0) qh::e2e::g_options.bin = a.substr(6);
    if (a.rfind("--wine-run=", 0) == 0) qh::e2e::g_options.wine_run = a.substr(11);
  }
  if (qh::e2e::g_options.bin.empty()) {
    std::fprintf(stderr, "usage: %s --target=linux|windows --bin=DIR [--wine-run=SCRIPT]\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::AddGlobalTestEnvironment(new qh::e2e::ServiceEnvironment);
  return RUN_ALL_TESTS();
}
