// The service host under its real service manager: quorvel-svcman (systemd's notify protocol) on
// Linux, Wine's service control manager for the Windows build. Each test starts and stops the
// service itself.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"

extern char** environ;

namespace qh::e2e {
namespace {

// Waits until exactly one managed process runs (true), which is then in `programs`.
bool one_program_runs(std::vector<ProcessRef>& programs) {
  return eventually([&] {
    programs = service().managed_processes();
    return programs.size() == 1;
  });
}

class ServiceHost : public ::testing::Test {
 protected:
  // Managed processes left running on purpose, ended here: only these, by their recorded ids.
  void TearDown() override {
    for (const ProcessRef& p : left_running_) service().end(p);
  }
  std::vector<ProcessRef> left_running_;
};

TEST_F(ServiceHost, StartedFromAConsoleWritesOneLineAndExitsWithOne) {
  const std::regex line = service().is_windows()
      ? std::regex("Error: Winapi\\(Os \\{ code: 1063, kind: Uncategorized, message: \"[^\"\\n]+\" \\}\\)\n")
      : std::regex("Error: Winapi\\(Os \\{ code: 107, kind: NotConnected, message: "
                   "\"Transport endpoint is not connected\" \\}\\)\n");
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--help", "x y"}}) {
    const CommandResult r = service().run_from_console(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
  }
}

TEST_F(ServiceHost, RunsUntilTheStopControlWhichLeavesTheManagedProcessRunning) {
  service().start({"extra", "start arguments"});
  EXPECT_TRUE(service().reported_running());
  // A program that writes once and then waits, stopped once it has written.
  const HttpReply started = post_json(Protocol::http1, "/start", start_body(service().sample_program(), "lines:1"));
  EXPECT_EQ(started.body, "");
  EXPECT_TRUE(eventually([] { return get(Protocol::http1, "/logs").body == "1\n"; }));
  EXPECT_TRUE(one_program_runs(left_running_));
  // The start's audit record is written off the request's path: the stop, which ends the process
  // at once, would lose it if it came first.
  const std::regex launch_record("Start by [^\n]+: launched [^\n]+ as process [0-9]+\\.\n");
  if (!service().is_windows()) {
    EXPECT_TRUE(eventually([&] { return std::regex_match(service().service_output().value_or(""), launch_record); }));
  }
  service().stop();
  // The manager shows a stop, not a failure: Windows' service control manager shows the service
  // stopped with exit code 0 (a service process that ends without that report counts as a crash).
  const Ending ending = service().last_ending();
  EXPECT_TRUE(ending.ended) << ending.report;
  EXPECT_EQ(ending.exit_code, 0) << ending.report;
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(left_running_.size(), 1u);
  EXPECT_TRUE(service().running(left_running_[0])) << "the managed process must outlive the service";
  if (!service().is_windows()) {  // see service_output(): nothing to read there
    // Nothing but the start's audit record.
    const std::string output = service().service_output().value_or("");
    EXPECT_TRUE(std::regex_match(output, launch_record)) << output;
  }
}

// A Ctrl-C at the terminal signals its whole foreground process group: here the stand-in's own
// group, as scripts/run leaves it. The stand-in turns it into the stop control; the service and
// the managed program it started must not see the signal themselves.
TEST_F(ServiceHost, ACtrlCAtTheTerminalStopsTheServiceAndLeavesTheManagedProcessRunning) {
  if (service().is_windows()) GTEST_SKIP() << "a terminal's process group is a POSIX notion";
  const std::filesystem::path bin = bin_dir();
  const std::string svcman = (bin / "quorvel-svcman").string();
  const std::string helper = (bin / "quorvel-helper-service").string();
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  const std::string log = scratch_dir() + "/ctrl-c.log";
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  char* const argv[] = {const_cast<char*>(svcman.c_str()), const_cast<char*>(helper.c_str()), nullptr};
  pid_t manager = -1;
  ASSERT_EQ(::posix_spawn(&manager, svcman.c_str(), &files, &attributes, argv, environ), 0);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);

  ASSERT_TRUE(wait_until_serving(30s));
  const std::vector<int> services = children_of(manager);
  ASSERT_EQ(services.size(), 1u);
  // A program that writes once and then waits.
  EXPECT_EQ(post_json(Protocol::http1, "/start", start_body(service().sample_program(), "lines:1")).body, "");
  EXPECT_TRUE(eventually([] { return get(Protocol::http1, "/logs").body.ends_with("1\n"); }));
  const std::vector<int> managed = children_of(services[0]);
  ASSERT_EQ(managed.size(), 1u);
  const int managed_fd = static_cast<int>(::syscall(SYS_pidfd_open, managed[0], 0));
  ASSERT_GE(managed_fd, 0);

  ASSERT_EQ(::kill(-manager, SIGINT), 0);  // the terminal's Ctrl-C
  int status = 0;
  ASSERT_EQ(::waitpid(manager, &status, 0), manager);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // A pidfd becomes readable when its process ends, whoever reaps it; the signal, had it come,
  // would have ended the program long before this second is over.
  pollfd ended{managed_fd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 1000), 0) << "the managed process ended with the service";
  ::kill(managed[0], SIGKILL);
  ::close(managed_fd);
  EXPECT_TRUE(wait_until_closed(30s));
}

// The ring's newest "tick N" number ("started" lines and others are skipped), 0 when none.
unsigned long newest_tick(const std::string& ring) {
  unsigned long newest = 0;
  std::smatch m;
  for (auto it = ring.cbegin(); std::regex_search(it, ring.cend(), m, std::regex("(?:^|\n)tick ([0-9]+)\n"));
       it = m[0].second - 1) {
    newest = std::stoul(m[1]);
  }
  return newest;
}

// A program that keeps writing (a line a second) outlives the stop of the service: its writes to
// the pipe that no one reads any more fail, and end it neither on Windows nor on Linux. After the
// service has started again, the new instance manages it: its lines reach the ring again (Linux,
// where the service manager kept the pipe across the restart), and a stop ends it.
TEST_F(ServiceHost, AProgramOutlivesAStopAndARestartedServiceManagesItAgain) {
  service().start();
  ASSERT_EQ(post_json(Protocol::http1, "/start", start_body(service().sample_program(), "survivor")).body, "");
  ASSERT_TRUE(eventually([] { return newest_tick(get(Protocol::http1, "/logs").body) >= 1; }));
  std::vector<ProcessRef> programs;
  ASSERT_TRUE(one_program_runs(programs));
  left_running_ = programs;

  // A plain stop, then long enough for two more writes.
  service().stop();
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(service().running(programs[0])) << "the program ended with the stop of the service";

  if (service().is_windows()) {
    service().start();
  } else {
    // A fresh start under the stand-in knows nothing of it (a plain stop releases the store, as
    // systemd's does); a restart keeps the store, and is what is tested from here on.
    service().end(programs[0]);
    service().start();
    ASSERT_EQ(post_json(Protocol::http1, "/start", start_body(service().sample_program(), "survivor")).body, "");
    ASSERT_TRUE(one_program_runs(programs));
    left_running_ = programs;
    service().restart();
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(service().running(programs[0])) << "the program ended with the restart of the service";
    const unsigned long kept = newest_tick(get(Protocol::http1, "/logs").body);
    EXPECT_TRUE(eventually([kept] { return newest_tick(get(Protocol::http1, "/logs").body) > kept; }))
        << "no new line of the program reached the ring after the restart:\n" << get(Protocol::http1, "/logs").body;
  }
  EXPECT_EQ(post(Protocol::http1, "/stop").body, "");
  EXPECT_FALSE(service().running(programs[0])) << "a stop after the restart left the program running";
  service().stop();
}

// The pids a family program's members wrote ("family ROLE pid=N"), by role.
std::map<std::string, int> family_pids(const std::string& ring) {
  std::map<std::string, int> pids;
  std::smatch m;
  const std::regex line("family (parent|child|grandchild) pid=([0-9]+)\n");
  for (auto it = ring.cbegin(); std::regex_search(it, ring.cend(), m, line); it = m[0].second) {
    pids[m[1]] = std::stoi(m[2]);
  }
  return pids;
}

// The members of a running family program, as processes the test may ask about.
std::vector<ProcessRef> family_members(const ProcessRef& program, const std::map<std::string, int>& pids) {
  if (service().is_windows()) {
    return {program, {pids.at("child"), pids.at("parent"), 0}, {pids.at("grandchild"), pids.at("child"), 0}};
  }
  std::vector<ProcessRef> members = {program};
  for (int generation = 0; generation < 2; ++generation) {
    const std::vector<ProcessRef> children = child_processes(members.back().pid);
    if (children.size() != 1) break;
    members.push_back(children[0]);
  }
  return members;
}

// A program that starts a child, which starts a grandchild: a stop, and a start that replaces
// it, end all three before they answer, and no line of the old ones reaches the ring after the
// new program's.
TEST_F(ServiceHost, StopAndReplacementEndTheProgramAndEverythingItStarted) {
  service().start();
  std::map<std::string, int> before;  // the family before: the ring keeps its lines
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "a replacing start" : "a stop");
    ASSERT_EQ(post_json(Protocol::http1, "/start", start_body(service().sample_program(), "family")).body, "");
    std::map<std::string, int> pids;  // the newest family's, once its grandchild has written
    ASSERT_TRUE(eventually([&] {
      pids = family_pids(get(Protocol::http1, "/logs").body);
      return pids.size() == 3 && pids["grandchild"] != before["grandchild"];
    }));
    before = pids;
    std::vector<ProcessRef> programs;
    ASSERT_TRUE(one_program_runs(programs));
    const std::vector<ProcessRef> members = family_members(programs[0], pids);
    ASSERT_EQ(members.size(), 3u);
    left_running_.insert(left_running_.end(), members.begin(), members.end());
    if (replace) {
      EXPECT_EQ(post_json(Protocol::http1, "/start", start_body(service().sample_program(), "lines:1")).body, "");
    } else {
      EXPECT_EQ(post(Protocol::http1, "/stop").body, "");
    }
    for (const ProcessRef& member : members) EXPECT_FALSE(service().running(member)) << "pid " << member.pid;
    if (replace) {
      ASSERT_TRUE(eventually([] { return get(Protocol::http1, "/logs").body.ends_with("\n1\n"); }));
      std::this_thread::sleep_for(1s);  // five ticks of any member still writing
      const std::string ring = get(Protocol::http1, "/logs").body;
      EXPECT_TRUE(ring.ends_with("\n1\n")) << "lines of the old program after the new one's:\n" << ring;
      EXPECT_EQ(post(Protocol::http1, "/stop").body, "");
    }
  }
  service().stop();
}

// A process that leaves the program's group on purpose is what a stop on Linux cannot end (the
// README says so); the stop still returns, after its bounded wait for the output to end, and
// nothing that process writes reaches the ring after it.
TEST_F(ServiceHost, AProcessThatLeftTheGroupOutlivesAStopButNotInTheRing) {
  if (service().is_windows()) GTEST_SKIP() << "nothing leaves a job";
  service().start();
  ASSERT_EQ(post_json(Protocol::http1, "/start", start_body(service().sample_program(), "escape")).body, "");
  ASSERT_TRUE(eventually([] { return get(Protocol::http1, "/logs").body.find("escaped tick 2\n") != std::string::npos; }));
  std::vector<ProcessRef> programs = service().managed_processes();
  ASSERT_EQ(programs.size(), 1u);
  const std::vector<ProcessRef> escaped = child_processes(programs[0].pid);
  ASSERT_EQ(escaped.size(), 1u);
  left_running_ = escaped;
  EXPECT_EQ(post(Protocol::http1, "/stop").body, "");
  EXPECT_FALSE(service().running(programs[0]));
  EXPECT_TRUE(service().running(escaped[0])) << "the process that left the group was ended after all";
  const std::string after_stop = get(Protocol::http1, "/logs").body;
  std::this_thread::sleep_for(1s);  // five more lines of it
  EXPECT_EQ(get(Protocol::http1, "/logs").body, after_stop);
  service().stop();
}

// SIGHUP (the terminal of a service started from one went away), SIGINT and SIGTERM are each the
// stop control: the service exits 0, which its manager shows as a stop, not a failure.
TEST_F(ServiceHost, EachStopSignalStopsTheService) {
  if (service().is_windows()) GTEST_SKIP() << "signals are the Linux service manager's stop";
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    service().start();
    ASSERT_GT(service().pid(), 0);
    ASSERT_EQ(::kill(service().pid(), sig), 0);
    const Ending ending = service().wait_for_ending();
    EXPECT_TRUE(ending.ended) << ending.report;
    EXPECT_EQ(ending.exit_code, 0) << ending.report;
    EXPECT_NE(ending.report.find("svcman: service exited with status 0\n"), std::string::npos) << ending.report;
    EXPECT_TRUE(wait_until_closed(30s));
  }
}

// A runtime that cannot be built (a start argument of test builds stands in for the system's
// refusal) ends the start with the stopped report and the error, not a service left start pending.
TEST_F(ServiceHost, ARuntimeThatCannotBeBuiltEndsTheStartWithItsError) {
  if (!service().is_windows()) GTEST_SKIP() << "the Linux service manager's test is the exit status alone";
  service().try_launch({"--test-runtime-cannot-be-built"});
  const Ending ending = service().wait_for_ending();
  EXPECT_TRUE(ending.ended) << ending.report;
  EXPECT_EQ(ending.exit_code, 1450) << ending.report;  // ERROR_NO_SYSTEM_RESOURCES
}

// The soft limit on open descriptors of a Linux process ("Max open files" in /proc/PID/limits).
unsigned long long soft_descriptor_limit(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) return std::stoull(line.substr(std::string("Max open files").size()));
  }
  return 0;
}

// Started with the service manager's usual soft limit of 1,024 descriptors, the service raises
// its own to the hard limit, and the program it starts gets the 1,024 back.
TEST_F(ServiceHost, RaisesItsDescriptorLimitAndGivesTheProgramTheOneItWasGiven) {
  if (service().is_windows()) GTEST_SKIP() << "descriptor limits are a POSIX notion";
  struct rlimit own;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  struct rlimit lowered = own;
  lowered.rlim_cur = std::min<rlim_t>(1024, own.rlim_max);
  if (lowered.rlim_cur == own.rlim_max) GTEST_SKIP() << "the hard limit is 1,024 or less: nothing to raise";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  service().start();  // the manager and the service inherit the lowered limit
  ::setrlimit(RLIMIT_NOFILE, &own);
  EXPECT_EQ(soft_descriptor_limit(service().pid()), static_cast<unsigned long long>(own.rlim_max));
  EXPECT_EQ(post_json(Protocol::http1, "/start", start_body(service().sample_program(), "lines:1")).body, "");
  EXPECT_TRUE(eventually([] { return get(Protocol::http1, "/logs").body.ends_with("1\n"); }));
  const std::vector<ProcessRef> managed = service().managed_processes();
  ASSERT_EQ(managed.size(), 1u);
  EXPECT_EQ(soft_descriptor_limit(managed[0].pid), 1024u);
  post(Protocol::http1, "/stop");
  service().stop();
}

// Whether the service has closed a connection: what it sent is read and dropped, then the end of
// the stream (or a reset) tells. Never waits.
bool closed_by_service(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

// Reads from `fd` until `done` says what came is enough (true), or 30 s pass (false).
bool read_until(int fd, std::string& got, const std::function<bool(const std::string&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  char buffer[4096];
  while (!done(got)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left <= 0ms || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Whether HTTP/2 frames from the server hold a HEADERS frame on stream 1.
bool has_reply_headers(const std::string& frames) {
  for (std::size_t at = 0; at + 9 <= frames.size();) {
    const std::size_t length = (std::size_t{static_cast<unsigned char>(frames[at])} << 16) |
                               (std::size_t{static_cast<unsigned char>(frames[at + 1])} << 8) |
                               static_cast<unsigned char>(frames[at + 2]);
    if (frames[at + 3] == 0x01 && frames.compare(at + 5, 4, std::string("\0\0\0\x01", 4)) == 0) return true;
    at += 9 + length;
  }
  return false;
}

// Two connections in the middle of a reply, then more idle connections than the service's
// connection bound: first some that only ever send (HTTP/1 start bodies that never end, HTTP/2
// starts whose streams never end), then, in turn, HTTP/1 ones that have sent half a request head
// and HTTP/2 ones that have sent the preface and their settings. A fresh client is still answered
// at once, over HTTP/1.1 and HTTP/2; the connections the service closed to make room are the
// oldest idle ones (a run of the first idle ones opened, all the others still open), and the busy
// ones, whose replies wait for their clients, are left alone.
void expect_the_longest_idle_to_make_room(std::size_t bound, int service_pid) {
  static const std::string kHttp2Start = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                                         std::string("\0\0\0\x04\0\0\0\0\0", 9);  // empty SETTINGS
  static const std::string kHalfHead = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // A start whose body never comes, once the service has said to send it.
  static const std::string kStartWithoutBody =
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
      "Expect: 100-continue\r\n\r\n";
  // POST /start on stream 1 with one byte of its body, never ended.
  static const std::string kEndlessStart = kHttp2Start + std::string("\0\0\x15\x01\x04\0\0\0\x01", 9) +
                                           "\x83\x86\x41\x09" "127.0.0.1" "\x44\x06/start" +
                                           std::string("\0\0\x01\0\0\0\0\0\x01", 9) + "{";
  // GET /ping on stream 1 with a window of 0 (SETTINGS_INITIAL_WINDOW_SIZE): its reply is
  // answered with HEADERS and waits for the client to open the window.
  static const std::string kHeldReply = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                                        std::string("\0\0\x06\x04\0\0\0\0\0" "\0\x04\0\0\0\0", 15) +
                                        std::string("\0\0\x14\x01\x05\0\0\0\x01", 9) +
                                        "\x82\x86\x41\x09" "127.0.0.1" "\x44\x05/ping";
  constexpr std::size_t kBusy = 2;
  constexpr std::size_t kOnlySending = 16;
  const std::size_t count = bound + 64;
  std::vector<int> fds;
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = open_connection();
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
    const bool http2 = i % 2 == 1 || i < kBusy;
    const bool only_sending = i >= kBusy && i < kBusy + kOnlySending;
    const std::string& bytes = i < kBusy       ? kHeldReply
                               : only_sending ? (http2 ? kEndlessStart : kStartWithoutBody)
                               : (http2 ? kHttp2Start : kHalfHead);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    std::string got;
    if (i < kBusy) {
      // Answered: the reply is under way, held back by the client's window.
      ASSERT_TRUE(read_until(fd, got, has_reply_headers)) << "connection " << i;
    } else if (only_sending && !http2) {
      // Told to send the body: from now on the connection only waits for it.
      ASSERT_TRUE(read_until(fd, got, [](const std::string& head) { return head.find("\r\n\r\n") != std::string::npos; }))
          << "connection " << i;
      ASSERT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
      ASSERT_EQ(::send(fd, "{", 1, MSG_NOSIGNAL), 1);
    } else if (http2 && i % 32 == 31) {
      // Now and then, the service's own settings on an HTTP/2 connection: it has then accepted
      // every connection before it, so the listen queue never overflows (a dropped SYN is sent
      // again only a second later).
      ASSERT_TRUE(read_until(fd, got, [](const std::string& frames) { return frames.size() >= 9; }))
          << "connection " << i << " was never served";
    }
  }
  const auto opened = std::chrono::steady_clock::now();
  for (const Protocol p : {Protocol::http1, Protocol::http2}) {
    std::vector<std::string> curl = {"curl", "-sS", "--max-time", "3", "-o", "/dev/null", "-w", "%{http_code}"};
    if (p == Protocol::http2) curl.push_back("--http2-prior-knowledge");
    curl.push_back(base_url() + "/ping");
    const CommandResult r = run_command(curl, 30s);
    EXPECT_EQ(r.out, "200") << protocol_name(p) << ": " << r.err;
  }
  // The closed ones: a run from the first idle one; one for each connection past the bound, and
  // one for the first fresh client (the second may find the first one's connection not let go yet).
  std::size_t run = kBusy;
  while (run < count && closed_by_service(fds[run])) ++run;
  std::size_t closed_later = 0;
  for (std::size_t i = run; i < count; ++i) closed_later += closed_by_service(fds[i]) ? 1 : 0;
  const auto checked = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kBusy; ++i) EXPECT_FALSE(closed_by_service(fds[i])) << "busy connection " << i;
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << "[ bound    ] " << count << " connections (" << kBusy << " busy, " << kOnlySending
            << " only sending) opened in " << ms(opened - started)
            << " ms, " << run - kBusy << " oldest idle ones closed, " << count - (run - kBusy)
            << " held with the pings answered; checked after " << ms(checked - started) << " ms";
  if (service_pid > 0) std::cout << "; service VmRSS " << resident_kib(service_pid) << " KiB";
  std::cout << std::endl;
  EXPECT_EQ(closed_later, 0u) << "connections closed after the first idle one left open (" << run - kBusy
                              << " closed before it)";
  EXPECT_GE(run - kBusy, count - bound + 1);
  EXPECT_LE(run - kBusy, count - bound + 2);
  // Every idle connection ends after the client timeout anyway: the check means something only
  // before the first of them could have.
  EXPECT_LT(checked - started, client_timeout()) << "opening took " << ms(opened - started)
                                                 << " ms: the client timeout has passed";
  for (const int fd : fds) ::close(fd);
}

// The service holds at most 1,024 connections, fewer when its descriptor limit would not allow
// that many (the limit less 64); at the bound the connection idle longest makes room. Under the
// usual soft limit of 1,024 the service raises its own, and the bound is what is reached; with a
// hard limit of 1,024 too, the bound follows the limit, and the descriptors do not run out.
TEST_F(ServiceHost, AtTheConnectionBoundTheLongestIdleConnectionMakesRoom) {
  if (service().is_windows()) {
    // Under Wine the service accepts about 200 connections a second: opening more than 1,024 takes
    // longer than a test build's client timeout, which then ends idle connections by itself, and
    // the outcome would show nothing. The unit test RunControlApi.AtTheBoundTheLongestIdleConnection-
    // MakesRoom runs the same path under Wine with a bound of three.
    GTEST_SKIP() << "more than 1,024 connections take longer than the client timeout under Wine";
  }
  struct rlimit own;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  struct Case {
    const char* name;
    rlim_t soft;
    rlim_t hard;
    std::size_t bound;
  };
  const Case cases[] = {
      {"soft limit 1,024, raised by the service", 1024, own.rlim_max, 1024},
      {"soft and hard limit 1,024", 1024, 1024, 960},
  };
  const std::filesystem::path bin = bin_dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bound == 1024 && c.hard < 1024 + 64) {
      ADD_FAILURE() << "the hard descriptor limit (" << c.hard << ") leaves too little room to raise the soft one";
      continue;
    }
    const std::string limits = "--nofile=" + std::to_string(c.soft) + ":" + std::to_string(c.hard);
    const pid_t manager = spawn_process({"prlimit", limits, "--", (bin / "quorvel-svcman").string(),
                                         (bin / "quorvel-helper-service").string()},
                                        scratch_dir() + "/bound.log");
    ASSERT_TRUE(wait_until_serving(30s));
    const std::vector<int> services = children_of(manager);
    ASSERT_EQ(services.size(), 1u);
    expect_the_longest_idle_to_make_room(c.bound, services[0]);
    ::kill(manager, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(manager, &status, 0), manager);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(wait_until_closed(30s));
  }
}

// Another program holds the port when the service starts: the service must not stay behind as
// one that its manager shows running while it serves nothing. It ends, and the manager shows
// why: Windows' service control manager shows it stopped with exit code 10048 (WSAEADDRINUSE); on
// Linux the service writes the listener's error line and exits 1, which the stand-in reports as a
// failure. Once the port is free, nothing of the service is left behind to take it.
TEST_F(ServiceHost, APortHeldByAnotherProgramEndsTheServiceWithItsError) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;  // earlier connections may linger in TIME_WAIT
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 8), 0);
  // What the service manager shows while the start runs, polled: never running.
  std::atomic<bool> starting{true};
  std::vector<std::string> shown;
  std::thread poller([&] {
    while (starting) {
      shown.push_back(service().shown_status());
      std::this_thread::sleep_for(20ms);
    }
  });
  const CommandResult started = service().try_launch();
  const Ending ending = service().wait_for_ending();
  starting = false;
  poller.join();
  for (const std::string& status : shown) {
    EXPECT_EQ(status.find(service().is_windows() ? "state 4 " : "svcman: service is running"), std::string::npos)
        << "shown running: " << status;
  }
  EXPECT_TRUE(ending.ended) << ending.report;
  if (service().is_windows()) {
    // sc start returns once the service has connected (StartService does not wait for it to run),
    // and shows what it reported by then: start pending, never running.
    EXPECT_NE(started.out.find("START_PENDING"), std::string::npos) << started.out << started.err;
    EXPECT_EQ(started.out.find("RUNNING"), std::string::npos) << started.out << started.err;
    EXPECT_EQ(ending.exit_code, 10048) << ending.report;
  } else {
    EXPECT_EQ(ending.exit_code, 1) << ending.report;
    EXPECT_NE(ending.report.find("svcman: service failed: exited with status 1\n"), std::string::npos)
        << ending.report;
    EXPECT_EQ(service().service_output(), "error binding to 127.0.0.1:" + std::to_string(port()) +
                                              ": error creating server listener: Address already in use "
                                              "(os error 98)\n");
  }
  ::close(holder);
  std::this_thread::sleep_for(2s);
  const int ghost = open_connection();
  EXPECT_LT(ghost, 0) << "the freed port is served";
  if (ghost >= 0) ::close(ghost);
}

// Nothing has been launched yet in this service's life.
TEST_F(ServiceHost, AFreshServiceRendersItsEmptyRingAsAnEmptyPlainText) {
  service().start();
  for (const Protocol p : {Protocol::http1, Protocol::http2}) {
    const HttpReply reply = get(p, "/logs");
    EXPECT_EQ(reply.status, 200) << protocol_name(p);
    EXPECT_EQ(reply.header("content-type"), "text/plain") << protocol_name(p);
    EXPECT_EQ(reply.body, "") << protocol_name(p);
  }
  service().stop();
}

TEST_F(ServiceHost, OtherControlsLeaveTheServiceServing) {
  if (!service().is_windows()) GTEST_SKIP() << "systemd has only the stop control";
  service().start();
  for (const char* action : {"interrogate", "pause", "continue", "128", "255"}) {
    const std::string out = send_control(action);
    EXPECT_NE(out.find("control "), std::string::npos) << out;
    EXPECT_EQ(get(Protocol::http1, "/ping").status, 200) << action;
    EXPECT_TRUE(service().reported_running()) << action;
  }
  EXPECT_NE(send_control("interrogate").find(": ok"), std::string::npos);
  service().stop();
}

}  // namespace
}  // namespace qh::e2e
