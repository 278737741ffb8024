// The budget of held replies: what a rendering counts for, which holds are cut off past the
// budget, and who is told.
#include "protocol/held_replies.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qh::protocol {
namespace {

struct Owner final : HeldReplies::Owner {
  std::vector<std::uint64_t> cut;
  void cut_reply(std::uint64_t key) override { cut.push_back(key); }
};

TEST(HeldReplies, ARenderingCountsOnceAndTheOldestHoldsGoPastTheBudget) {
  const std::string a(600, 'a'), b(300, 'b'), c(300, 'c');
  HeldReplies registry(a.capacity() + b.capacity() + c.capacity() - 1);
  auto owner = std::make_shared<Owner>();
  HeldReplies::Hold first, second, third, fourth;

  registry.hold(first, a, owner, 1);
  registry.hold(second, a, owner, 2);  // the same rendering: no more memory
  EXPECT_EQ(registry.held_bytes(), a.capacity());
  registry.hold(third, b, owner, 3);
  EXPECT_EQ(registry.held_bytes(), a.capacity() + b.capacity());
  EXPECT_TRUE(owner->cut.empty());

  // Past the budget: the two oldest holds go, which lets `a` go, and their owner is told of each.
  registry.hold(fourth, c, owner, 4);
  EXPECT_EQ(owner->cut, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(registry.held_bytes(), b.capacity() + c.capacity());
  EXPECT_FALSE(first.held());
  EXPECT_FALSE(second.held());
  EXPECT_TRUE(third.held());
  EXPECT_TRUE(fourth.held());

  // A reply taken lets go of its hold; letting go twice, or after a cut, changes nothing.
  third.release();
  third.release();
  first.release();
  EXPECT_EQ(registry.held_bytes(), c.capacity());
  EXPECT_FALSE(third.held());
}

TEST(HeldReplies, AHoldLetsGoWhenItEndsAndAnOwnerThatIsGoneIsNotTold) {
  const std::string a(1000, 'a'), b(1000, 'b');
  HeldReplies registry(a.capacity() + b.capacity() / 2);
  {
    HeldReplies::Hold ends;
    registry.hold(ends, a, std::make_shared<Owner>(), 1);
    EXPECT_EQ(registry.held_bytes(), a.capacity());
  }
  EXPECT_EQ(registry.held_bytes(), 0u);

  HeldReplies::Hold orphan, newest;
  {
    auto gone = std::make_shared<Owner>();
    registry.hold(orphan, a, gone, 1);
  }
  auto owner = std::make_shared<Owner>();
  registry.hold(newest, b, owner, 2);  // cuts the orphan, whose owner cannot be told any more
  EXPECT_FALSE(orphan.held());
  EXPECT_TRUE(newest.held());
  EXPECT_TRUE(owner->cut.empty());
  EXPECT_EQ(registry.held_bytes(), b.capacity());
}

// One rendering larger than the budget on its own (only a test's small budget allows that): its
// hold is cut at once rather than let through.
TEST(HeldReplies, ARenderingLargerThanTheBudgetIsCutAtOnce) {
  const std::string big(5000, 'x');
  HeldReplies registry(1000);
  auto owner = std::make_shared<Owner>();
  HeldReplies::Hold hold;
  registry.hold(hold, big, owner, 7);
  EXPECT_EQ(owner->cut, (std::vector<std::uint64_t>{7}));
  EXPECT_FALSE(hold.held());
  EXPECT_EQ(registry.held_bytes(), 0u);
}

}  // namespace
}  // namespace qh::protocol
