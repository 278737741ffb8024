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

// Past the budget the account that holds most loses its oldest holds first, even when another
// account's hold is older: one account's unread replies cannot push out everyone else's.
TEST(HeldReplies, TheAccountThatHoldsMostLosesItsOldestFirst) {
  const std::string early(300, 'e'), a1(300, '1'), a2(300, '2'), a3(300, '3'), late(300, 'l');
  const std::size_t r = early.capacity();
  HeldReplies registry(4 * r + r / 2, 0);
  auto owner = std::make_shared<Owner>();
  HeldReplies::Hold root_hold, first, second, third, root_late;
  registry.hold(root_hold, early, owner, 1, "0");  // the oldest hold of all, root's
  registry.hold(first, a1, owner, 2, "65534");
  registry.hold(second, a2, owner, 3, "65534");
  registry.hold(third, a3, owner, 4, "65534");
  EXPECT_TRUE(owner->cut.empty());
  EXPECT_EQ(registry.held_bytes_of("65534"), 3 * r);
  EXPECT_EQ(registry.held_bytes_of("0"), r);

  registry.hold(root_late, late, owner, 5, "0");  // five renderings: past the budget
  EXPECT_EQ(owner->cut, (std::vector<std::uint64_t>{2})) << "the attacker's oldest goes, not root's older one";
  EXPECT_TRUE(root_hold.held());
  EXPECT_TRUE(root_late.held());
  EXPECT_FALSE(first.held());
  EXPECT_EQ(registry.held_bytes_of("65534"), 2 * r);
  EXPECT_EQ(registry.held_bytes(), 4 * r);

  // A rendering shared between accounts counts for each of them, and in the total once.
  HeldReplies::Hold shared_by_root;
  registry.hold(shared_by_root, a2, owner, 6, "0");
  EXPECT_EQ(registry.held_bytes(), 4 * r);
  EXPECT_EQ(registry.held_bytes_of("0"), 3 * r);
}

// The budget follows the ring as it is now: a few of its renderings, at least the floor, at most
// the ceiling.
TEST(HeldReplies, TheBudgetIsAFewRenderingsOfTheRingBetweenTheFloorAndTheCeiling) {
  const HeldReplies service;  // the service's ceiling and floor
  const std::size_t mib = 1024 * 1024;
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, kHeldReplyFloor},
      {10 * 1024, kHeldReplyFloor},
      {6400 * 1024, kHeldRenderings * 6400 * 1024},  // a 6.4 MiB ring: 25 MiB, not 512
      {200 * mib, kHeldReplyBudget},
      {400 * mib, kHeldReplyBudget},
  };
  for (const auto& [rendering, budget] : cases) EXPECT_EQ(service.budget_for(rendering), budget) << rendering;
  EXPECT_GE(kHeldRenderings, 2u) << "a reader of the current rendering must survive the ring changing once";

  // Held renderings of 1 MiB each: the fifth distinct one passes four renderings of the ring's
  // size... unless the floor is higher. With a floor of 1 MiB, the budget is 4 MiB.
  HeldReplies registry(kHeldReplyBudget, mib);
  auto owner = std::make_shared<Owner>();
  std::vector<std::string> renderings;
  for (int i = 0; i < 5; ++i) renderings.emplace_back(mib, static_cast<char>('a' + i));
  HeldReplies::Hold holds[5];
  for (int i = 0; i < 5; ++i) registry.hold(holds[i], renderings[i], owner, static_cast<std::uint64_t>(i));
  EXPECT_EQ(owner->cut, (std::vector<std::uint64_t>{0}));
  EXPECT_LE(registry.held_bytes(), kHeldRenderings * renderings[0].capacity());
}

}  // namespace
}  // namespace qh::protocol
