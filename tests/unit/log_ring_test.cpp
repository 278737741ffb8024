#include "service/hub/log_ring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qh::hub {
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

}  // namespace
}  // namespace qh::hub
