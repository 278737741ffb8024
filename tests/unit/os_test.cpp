#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "os/error.hpp"
#include "os/sha256.hpp"
#include "os/thread.hpp"

namespace qh::os {
namespace {

std::string sha256_hex(const std::string& data, std::size_t piece) {
  Sha256 sha;
  for (std::size_t i = 0; i < data.size(); i += piece) sha.update(data.data() + i, std::min(piece, data.size() - i));
  return to_hex(sha.finish());
}

TEST(Sha256, MatchesTheStandardVectorsWhateverThePieces) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [data, digest] : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{4096}}) {
      if (piece == 1 && data.size() > 1000) continue;
      EXPECT_EQ(sha256_hex(data, piece), digest) << data.size() << " bytes in pieces of " << piece;
    }
  }
}

TEST(ErrorText, IsTheSystemMessageWithTheCode) {
#ifdef _WIN32
  const int not_found = 2;  // ERROR_FILE_NOT_FOUND
  EXPECT_EQ(std::string(error_kind_name(1063)), "Uncategorized");
  EXPECT_EQ(std::string(error_kind_name(10048)), "AddrInUse");
  // A code the system has no text for: the look-up fails with ERROR_MR_MID_NOT_FOUND, and its
  // stand-in is the whole error text, with no second mention of the code.
  EXPECT_EQ(system_message(0x0FFFFFF0), "OS Error 268435440 (FormatMessageW() returned error 317)");
  EXPECT_EQ(error_text(0x0FFFFFF0), "OS Error 268435440 (FormatMessageW() returned error 317)");
#else
  const int not_found = 2;  // ENOENT
  EXPECT_EQ(system_message(not_found), "No such file or directory");
#endif
  const std::string text = error_text(not_found);
  ASSERT_TRUE(text.ends_with(" (os error 2)")) << text;
  // The message itself, with the line end the system appends removed.
  const std::string message = text.substr(0, text.size() - std::string(" (os error 2)").size());
  ASSERT_FALSE(message.empty());
  EXPECT_EQ(std::string(" \t\r\n").find(message.back()), std::string::npos) << text;
  EXPECT_EQ(std::string(error_kind_name(not_found)), "NotFound");
}

// The calling thread's scheduling as the system reports it: Linux its policy and niceness,
// Windows its thread priority (and 0).
std::pair<int, int> own_scheduling() {
#ifdef _WIN32
  return {::GetThreadPriority(::GetCurrentThread()), 0};
#else
  errno = 0;
  return {::sched_getscheduler(0), ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))};
#endif
}

// A lowering holds for its scope alone: the thread is back as it was once it ends. On a thread of
// its own, so that the test program's threads stay as they are whatever happens.
TEST(LoweredPriority, LowersTheThreadForItsScopeAndPutsItBack) {
#ifndef _WIN32
  if (::geteuid() != 0) GTEST_SKIP() << "raising a thread back needs CAP_SYS_NICE, as the service (root) has";
#endif
  struct Case {
    HashingPriority priority;
    std::optional<int> first;  // within the scope: this, or as before when not given
    int second_added;          // within the scope: the second as before, plus this
  };
  const Case cases[] = {
#ifdef _WIN32
      {HashingPriority{0}, THREAD_PRIORITY_BELOW_NORMAL, 0},
      {HashingPriority{1}, THREAD_PRIORITY_IDLE, 0},
#else
      {HashingPriority{0}, std::nullopt, 3},    // the policy kept, nice +3
      {HashingPriority{1}, std::nullopt, 4},    // one step lower for a further one
      {HashingPriority{40}, std::nullopt, 19},  // at most 19
#endif
  };
  for (const Case& c : cases) {
    std::pair<int, int> before, within, after;
    std::thread([&] {
      before = own_scheduling();
      {
        const LoweredPriority lowered(c.priority);
        within = own_scheduling();
      }
      after = own_scheduling();
    }).join();
    // Niceness stops at 19 (a test run may itself be niced).
    const std::pair<int, int> expected{c.first.value_or(before.first), std::min(before.second + c.second_added, 19)};
    EXPECT_EQ(within, expected) << c.priority.further;
    EXPECT_EQ(after, before) << c.priority.further;
  }
}

}  // namespace
}  // namespace qh::os
