// What only POSIX can show: the launch runs the verified descriptor, writers wait for the lease,
// and a refused exec is a failed launch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>
#include <iterator>
#include <thread>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "os/error.hpp"
#include "os/file.hpp"
#include "os/pipe.hpp"
#include "os/process.hpp"
#include "sample_program.hpp"

namespace qh::os {
namespace {

namespace fs = std::filesystem;

class ProcessPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qh-process-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    program_ = (dir_ / "program").string();
    fs::copy_file(::qh::test::kSampleProgram, program_, fs::copy_options::overwrite_existing);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Launches `path` from `file` and returns the child's first line of standard error.
  static std::string first_line(const std::string& path, const std::string& arg, NativeHandle file, int* error) {
    auto pipe = create_stderr_pipe();
    auto launched = launch_process({path, arg, file, pipe->write_end.get()});
    pipe->write_end.reset();
    if (!launched) {
      *error = launched.error().code;
      return {};
    }
    std::string out;
    char buf[256];
    while (out.find('\n') == std::string::npos) {
      const Result<std::size_t> n = read_pipe(pipe->read_end.get(), buf, sizeof buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    launched->terminate_and_wait();
    return out.substr(0, out.find('\n'));
  }

  fs::path dir_;
  std::string program_;
};

TEST_F(ProcessPosixTest, RunsTheVerifiedFileEvenWhenThePathNowNamesAnother) {
  auto verified = open_for_verification(program_);
  ASSERT_TRUE(verified);
  const std::string impostor = (dir_ / "impostor").string();
  std::ofstream(impostor) << "#!/bin/sh\necho impostor >&2\n";
  fs::permissions(impostor, fs::perms::owner_all);
  fs::rename(impostor, program_);  // the path now names the impostor
  int error = 0;
  EXPECT_EQ(first_line(program_, "lines:1", verified->get(), &error), "1");
  EXPECT_EQ(error, 0);
}

TEST_F(ProcessPosixTest, WritersCannotGetInWhileTheFileIsVerified) {
  auto verified = open_for_verification(program_);
  ASSERT_TRUE(verified);
  const int writer = ::open(program_.c_str(), O_WRONLY | O_NONBLOCK);
  const int open_error = errno;
  EXPECT_LT(writer, 0);
  EXPECT_EQ(open_error, EWOULDBLOCK);
  if (writer >= 0) ::close(writer);
}

TEST_F(ProcessPosixTest, AnExecTheSystemRefusesIsAFailedLaunch) {
  fs::permissions(program_, fs::perms::owner_read | fs::perms::owner_write);
  auto verified = open_for_verification(program_);
  ASSERT_TRUE(verified);
  int error = 0;
  first_line(program_, "", verified->get(), &error);
  EXPECT_EQ(error, EACCES);
  EXPECT_EQ(error_text(error), "Permission denied (os error 13)");
}

// "R", "S", "Z", ... for a process, or "gone".
std::string process_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? std::string("gone") : stat.substr(paren + 2, 1);
}

// The state of a process that is ending, once it has ended ("Z" while no one has reaped it, then
// "gone"), or the state it still has after 5 s.
std::string state_once_ended(int pid) {
  std::string state = process_state(pid);
  for (int i = 0; i < 500 && state != "Z" && state != "gone"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = process_state(pid);
  }
  return state;
}

// Started with SIGCHLD ignored, the kernel would reap an ended child at once and could give its id
// to another process before the stop signals it. After the start-up reset the ended child stays
// unreaped (a zombie) until the stop has waited for it, so its id names it and nothing else.
TEST_F(ProcessPosixTest, AnEndedChildKeepsItsIdUntilTheStopWhenStartedWithChildSignalsIgnored) {
  struct sigaction ignore{}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &previous);
  reset_child_reaping();

  auto verified = open_for_verification(program_);
  ASSERT_TRUE(verified);
  auto pipe = create_stderr_pipe();
  auto launched = launch_process({program_, "exit", verified->get(), pipe->write_end.get()});
  pipe->write_end.reset();
  ASSERT_TRUE(launched);
  ChildProcess& child = *launched;
  const std::string proc = "/proc/" + std::to_string(child.pid());
  char buf[256];
  for (;;) {
    const Result<std::size_t> n = read_pipe(pipe->read_end.get(), buf, sizeof buf);
    if (!n || *n == 0) break;  // the end of the stream: the child has ended
  }

  EXPECT_EQ(state_once_ended(child.pid()), "Z");
  child.terminate_and_wait();
  EXPECT_FALSE(fs::exists(proc));
  ::sigaction(SIGCHLD, &previous, nullptr);
}

// A field of /proc/PID/status ("SigIgn:"), as written there.
std::string status_field(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return line.substr(field.size() + 1);
  }
  return {};
}

// The program leads a session of its own, starts with SIGPIPE ignored, and the stop ends it and
// every process of its group: by its own record (a child of this process) and by the record a
// later instance of the service builds from its pidfd and group id (not its child).
TEST_F(ProcessPosixTest, TheStopEndsTheProgramsWholeGroupWhoeverHoldsItsRecord) {
  for (const bool adopted : {false, true}) {
    SCOPED_TRACE(adopted ? "adopted" : "own child");
    auto verified = open_for_verification(program_);
    ASSERT_TRUE(verified);
    auto pipe = create_stderr_pipe();
    auto launched = launch_process({program_, "family", verified->get(), pipe->write_end.get()});
    pipe->write_end.reset();
    ASSERT_TRUE(launched);
    std::string out;
    char buf[256];
    while (out.find("grandchild pid=") == std::string::npos || out.find('\n', out.find("grandchild pid=")) == std::string::npos) {
      const Result<std::size_t> n = read_pipe(pipe->read_end.get(), buf, sizeof buf);
      ASSERT_TRUE(n && *n > 0) << out;
      out.append(buf, *n);
    }
    std::vector<int> members;
    for (const char* role : {"parent pid=", "child pid=", "grandchild pid="}) {
      members.push_back(std::stoi(out.substr(out.find(role) + std::strlen(role))));
    }
    const int pid = launched->pid();
    EXPECT_EQ(members[0], pid);
    EXPECT_EQ(::getsid(pid), pid) << "the program does not lead a session of its own";
    // Bit 13 (SIGPIPE) of the ignored signals: 0x1000.
    EXPECT_EQ(std::stoull(status_field(pid, "SigIgn:"), nullptr, 16) & 0x1000ULL, 0x1000ULL);
    if (adopted) {
      const int copy = ::fcntl(launched->pidfd(), F_DUPFD_CLOEXEC, 3);
      ASSERT_GE(copy, 0);
      ChildProcess left = adopt_left_program(pid, OwnedHandle(copy));
      EXPECT_TRUE(left.terminate_and_wait());
    }
    EXPECT_TRUE(launched->terminate_and_wait());
    // A member not reaped yet by whoever inherited it counts as ended.
    for (const int member : members) {
      const std::string state = state_once_ended(member);
      EXPECT_TRUE(state == "Z" || state == "gone") << "pid " << member << " is " << state;
    }
  }
}

}  // namespace
}  // namespace qh::os
