#include "managed/log_ring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "os/pipe.hpp"

namespace qh::managed {
using protocol::OutputLines;
using protocol::kLogEntryLimit;

namespace {

// The ring is process-wide: each test first pushes out whatever earlier tests left.
void refill(int first, int last) {
  for (int i = first; i <= last; ++i) log_ring_append(std::to_string(i));
}

std::string expected_render(int first, int last) {
  std::string out;
  for (int i = first; i <= last; ++i) {
    if (i > first) out += "\n";
    out += std::to_string(i) + "\n";
  }
  return out;
}

TEST(LogRing, KeepsTheNewestHundredEntriesJoinedByBlankLines) {
  refill(1, 150);
  EXPECT_EQ(log_ring_render(), expected_render(51, 150));
  log_ring_append("151");
  EXPECT_EQ(log_ring_render(), expected_render(52, 151));
}

// Readers share one rendering until the ring changes; an earlier rendering stays as it was.
TEST(LogRing, RendersOncePerChange) {
  refill(1, 100);
  const auto first = log_ring_snapshot();
  EXPECT_EQ(log_ring_snapshot().get(), first.get());
  log_ring_append("101");
  const auto second = log_ring_snapshot();
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(*first, expected_render(1, 100));
  EXPECT_EQ(*second, expected_render(2, 101));
}

// A slot that once held a long line gives its room back when a short entry replaces it.
TEST(LogRing, LongLinesLeaveNoLargeSlotsBehind) {
  for (int i = 0; i < 100; ++i) log_ring_append(std::string(256 * 1024, 'x'));
  EXPECT_GE(log_ring_held_bytes(), 100u * 256 * 1024);
  refill(1, 100);
  EXPECT_LT(log_ring_held_bytes(), 100u * 64 * 1024);
}

TEST(LogRing, StoresEntriesVerbatimWithOneLineEnd) {
  refill(1, 98);
  log_ring_append("");
  log_ring_append("with\rcarriage return");
  const std::string render = log_ring_render();
  EXPECT_TRUE(render.ends_with("98\n\n\n\nwith\rcarriage return\n")) << render;
}

TEST(LogRing, AppendsFromManyThreadsLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) log_ring_append("t" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  const std::string render = log_ring_render();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 25; ++i) {
      EXPECT_NE(render.find("t" + std::to_string(t) + "-" + std::to_string(i) + "\n"), std::string::npos);
    }
  }
}

// Of a chunk of output only the newest lines are appended, yet a reader never sees a line without
// the lines written just before it: every rendering is a run of consecutive numbers.
TEST(LogRing, ReadersSeeNoGapsWhenOnlyTheNewestLinesOfAChunkAreAppended) {
  OutputLines splitter;
  LogRingSink ring;
  int next = 1;
  const auto feed_chunk = [&] {
    std::string chunk;
    for (int i = 0; i < 200; ++i) chunk += std::to_string(next++) + "\n";
    splitter.feed(chunk, ring);
  };
  feed_chunk();  // the ring holds only these lines from here on
  std::atomic<bool> done = false, seen = false;
  std::string gap;  // written by the reader only, read once it has ended
  std::thread reader([&] {
    while (!done && !seen) {
      const auto text = log_ring_snapshot();
      long previous = 0;
      for (const char* p = text->c_str(); *p != '\0';) {
        char* end;
        const long n = std::strtol(p, &end, 10);
        if (end == p) break;
        if (previous != 0 && n != previous + 1) {
          gap = std::to_string(previous) + " then " + std::to_string(n);
          seen = true;
          break;
        }
        previous = n;
        p = end;
      }
    }
  });
  for (int c = 0; c < 5000 && !seen; ++c) feed_chunk();
  done = true;
  reader.join();
  EXPECT_EQ(gap, "");
}

// Writes all of `bytes` to a pipe; false once the reading end has gone.
bool write_pipe(os::NativeHandle pipe, std::string_view bytes) {
  while (!bytes.empty()) {
#ifdef _WIN32
    DWORD n = 0;
    if (!::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) return false;
#else
    const ssize_t n = ::write(pipe, bytes.data(), bytes.size());
    if (n < 0) return false;
#endif
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether the output reader still captures after `output`: a probe line then either reaches the
// ring, or the reader has gone and writes to its pipe fail.
bool captures_after(const std::string& output, const std::string& probe) {
  auto pipe = os::create_stderr_pipe();
  if (!pipe) {
    ADD_FAILURE() << "no pipe";
    return false;
  }
  start_output_capture(std::move(pipe->read_end));
  if (!write_pipe(pipe->write_end.get(), output)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!write_pipe(pipe->write_end.get(), probe + "\n")) return false;
    if (log_ring_render().find(probe + "\n") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "neither stored nor refused: " << probe;
  return false;
}

// A line longer than an entry keeps only its first kLogEntryLimit bytes, but the rest must be
// UTF-8 too, across the cut as well.
TEST(OutputCapture, ALineIsUtf8ToItsEndPastTheEntryLimit) {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);  // a write to the ended reader fails instead
#endif
  const std::string x(kLogEntryLimit, 'x');
  struct Case {
    std::string output;
    bool captures;
  };
  const Case cases[] = {
      {x + "tail \xc3\xa9\n", true},
      {x.substr(1) + "\xc3\xa9 tail\n", true},         // a character across the cut
      {x + "tail \xff tail\n", false},
      {x + "\xe2\x82\n", false},                     // ends inside a character
      {x.substr(1) + "\xc3" + "\xc3\n", false},        // a character cut short at the cut
      {x + std::string(100000, 'y') + "\xed\xa0\x80\n", false},  // a surrogate far past it
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string probe = "probe " + std::to_string(++n);
    EXPECT_EQ(captures_after(c.output, probe), c.captures) << probe;
  }
  EXPECT_NE(log_ring_render().find(x.substr(1) + "\n"), std::string::npos) << "the cut entry is stored";
}

}  // namespace
}  // namespace qh::managed
