#include "managed/verify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "os/file.hpp"
#include "sample_program.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#endif

namespace qh::managed {
namespace {

namespace fs = std::filesystem;

// The sample program is the executable this build allows.
std::string sample_program() {
  std::string path = ::qh::test::kSampleProgram;
#ifdef _WIN32
  if (!path.empty() && path[0] == '/') path = "Z:" + path;  // a Linux path seen from Wine
#else
  // Verification passes only a program that no other account can change: a copy in a folder of
  // this account's own, wherever the build tree lies.
  // A folder of a name nobody could have taken first (mkdtemp), removed when the tests end.
  // Beside this test program, in the build tree: every folder above must be out of other accounts'
  // reach, which /tmp is not.
  static std::string folder = (fs::read_symlink("/proc/self/exe").parent_path() / "qh-verify-program-XXXXXX").string();
  static const std::string copy = [&] {
    if (::mkdtemp(folder.data()) == nullptr) return std::string();  // every check of it then fails
    fs::permissions(folder, fs::perms(0755));
    const fs::path program = fs::path(folder) / "program";
    fs::copy_file(path, program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms(0755));
    std::atexit([] { fs::remove_all(folder); });
    return program.string();
  }();
  path = copy;
#endif
  return path;
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qh-verify-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    // Readable by every account, whatever the umask: a refusal shows the digest of such a file.
    fs::permissions(p, fs::perms(0644));
    return p.string();
  }
  fs::path dir_;
};

TEST_F(VerifyTest, PassesOnlyTheAllowedExecutableAndKeepsItsHandle) {
  Verification pass = verify_executable(sample_program());
  ASSERT_TRUE(pass.verified_file) << pass.refusal;
  EXPECT_TRUE(static_cast<bool>(*pass.verified_file));
  EXPECT_TRUE(pass.refusal.empty());
  // The name the program is started under: the file's own path as the location check read it.
  std::string checked = sample_program();
#ifdef _WIN32
  for (char& c : checked) c = c == '/' ? '\\' : c;  // the final path's separators
#endif
  EXPECT_EQ(pass.program_name, checked);

  const Verification refused = verify_executable(file("other", "abc"));
  EXPECT_FALSE(refused.verified_file);
  EXPECT_EQ(refused.refusal, refusal_text("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST_F(VerifyTest, GivesTheEmptyDigestForWhatCannotBeRead) {
  const std::string cases[] = {
      (dir_ / "missing").string(),
      dir_.string(),
      "",
      std::string("nul\0inside", 10),
  };
  for (const std::string& path : cases) {
    FileDigest digest = file_digest_text(path);
    EXPECT_EQ(digest.text, "") << path;
    EXPECT_FALSE(static_cast<bool>(digest.file)) << path;
  }
}

TEST_F(VerifyTest, LooksUpRelativePathsInTheCurrentDirectory) {
  file("relative.bin", "abc");
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  const std::string digest = file_digest_text("relative.bin").text;
  fs::current_path(previous);
  EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(file_digest_text("relative.bin").text, "") << "not found from another directory";
}

TEST_F(VerifyTest, RefusesAFileThatIsOpenForWriting) {
  const std::string path = file("written", "content");
  {
    std::ofstream writer(path, std::ios::binary | std::ios::app);
    ASSERT_TRUE(writer.is_open());
    EXPECT_EQ(file_digest_text(path).text, "");
  }
  EXPECT_EQ(file_digest_text(path).text.size(), 64u);
}

TEST_F(VerifyTest, KeepsTheVerifiedFileAsItWasHashed) {
  const std::string path = file("kept", "content");
  FileDigest digest = file_digest_text(path);
  ASSERT_TRUE(digest.file);
#ifdef _WIN32
  // Read sharing only: nobody may write, rename or delete it meanwhile.
  EXPECT_FALSE(std::ofstream(path, std::ios::app).is_open());
  EXPECT_NE(std::rename(path.c_str(), (path + ".moved").c_str()), 0);
  EXPECT_NE(std::remove(path.c_str()), 0);
#else
  // A read lease: another open for writing waits until the handle is closed, and one that may
  // not wait is refused at once.
  EXPECT_EQ(::fcntl(digest.file.get(), F_GETLEASE), F_RDLCK);
  errno = 0;
  const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_EQ(writer, -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  if (writer >= 0) ::close(writer);
#endif
  digest.file.reset();
  EXPECT_TRUE(std::ofstream(path, std::ios::app).is_open());
}

#ifndef _WIN32
// The thread's policy and niceness as /proc shows them to another thread (fields 19 and 41 of its
// stat line), or {-1, 0} when it cannot be read.
std::pair<int, int> thread_scheduling(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (stat.rfind(')') == std::string::npos) return {-1, 0};
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  int nice = 0, policy = -1;
  for (int i = 3; fields >> field; ++i) {
    if (i == 19) nice = std::stoi(field);
    if (i == 41) {
      policy = std::stoi(field);
      break;
    }
  }
  return {policy, nice};
}

// A verification reads and hashes at the priority it is given, and only then: before its open
// and after its reads (here: once it is told to stop) the thread is as it was, since what it does
// there takes locks that serving threads wait for. Its file is sparse: hours of reading.
TEST_F(VerifyTest, HashesAtTheGivenPriorityOnlyWhileItReads) {
  if (::geteuid() != 0) GTEST_SKIP() << "raising a thread back needs CAP_SYS_NICE, as the service (root) has";
  const std::string path = file("sparse", "");
  fs::resize_file(path, std::uintmax_t{1} << 40);
  struct Case {
    os::HashingPriority priority;
    int policy;      // while it reads
    int nice_added;  // while it reads, to the thread's niceness before
  };
  const Case cases[] = {
      {os::HashingPriority{0}, SCHED_OTHER, 3},
      {os::HashingPriority{1}, SCHED_OTHER, 4},
      {os::HashingPriority{40}, SCHED_OTHER, 19},
  };
  for (const Case& c : cases) {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> stop{false};
    std::pair<int, int> before, after;
    FileDigest digest;
    std::thread reader([&] {
      before = thread_scheduling(::gettid());
      tid = ::gettid();
      digest = file_digest_text(path, &stop, c.priority);
      after = thread_scheduling(::gettid());
    });
    while (tid == 0) std::this_thread::yield();
    // Until the reads are seen lowered; a terabyte of reading outlasts any wait here.
    std::pair<int, int> within = thread_scheduling(tid);
    const std::pair<int, int> lowered{c.policy, std::min(before.second + c.nice_added, 19)};
    for (int i = 0; i < 20000 && within != lowered; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      within = thread_scheduling(tid);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(within, lowered) << c.priority.further;
    EXPECT_EQ(after, before) << c.priority.further;
    EXPECT_EQ(digest.text, "") << "stopped before the end";
  }
}
#endif

}  // namespace
}  // namespace qh::managed
