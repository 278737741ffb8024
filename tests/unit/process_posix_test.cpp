// What only POSIX can show: the launch runs the verified descriptor, writers wait for the lease,
// and a refused exec is a failed launch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "os/error.hpp"
#include "os/file.hpp"
#include "os/pipe.hpp"
#include "os/process.hpp"

namespace qh::os {
namespace {

namespace fs = std::filesystem;

class ProcessPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qh-process-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    program_ = (dir_ / "program").string();
    fs::copy_file(QH_SAMPLE_PROGRAM, program_, fs::copy_options::overwrite_existing);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Launches `path` from `file` and returns the child's first line of standard error.
  static std::string first_line(const std::string& path, const std::string& arg, NativeHandle file, int* error) {
    auto pipe = create_stderr_pipe();
    auto launched = launch_process({path, arg, file, pipe->write_end.get()});
    pipe->write_end.reset();
    if (auto* e = std::get_if<int>(&launched)) {
      *error = *e;
      return {};
    }
    std::string out;
    char buf[256];
    while (out.find('\n') == std::string::npos) {
      const ReadResult r = read_pipe(pipe->read_end.get(), buf, sizeof buf);
      if (r.status != ReadStatus::data) break;
      out.append(buf, r.size);
    }
    std::get<ChildProcess>(launched).terminate_and_wait();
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

}  // namespace
}  // namespace qh::os
