// The held connections: the bound, which connection makes room, and what ends with the accept loop.
// Closers run on an io_context that the test polls, as they would on each connection's loop.
#include "transport/held_connections.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qh::transport {
namespace {

TEST(ConnectionBound, IsTheDocumentedBoundUnlessTheDescriptorLimitIsLower) {
  struct Case {
    std::size_t descriptor_limit;
    std::size_t bound;
  };
  const Case cases[] = {
      {SIZE_MAX, 1024},  // Windows, or no limit
      {1024 * 1024, 1024},
      {1024 + 64, 1024},
      {1024, 960},  // the usual soft limit, when the hard limit does not allow raising it
      {100, 36},
      {64, 1},
      {0, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(connection_bound(c.descriptor_limit), c.bound) << c.descriptor_limit;
}

// Connections named by letter whose closers write down that they ran.
struct Held {
  asio::io_context io;
  std::shared_ptr<HeldConnections> registry;
  std::string closed;
  int wakes = 0;
  std::vector<std::shared_ptr<HeldConnection>> connections;  // let go first

  explicit Held(std::size_t bound) : registry(std::make_shared<HeldConnections>(bound)) {}

  // A connection of the stand-in account `account`.
  HeldConnection& enter(const std::string& account = "0") {
    EXPECT_TRUE(registry->make_room([this] { ++wakes; }));
    CallerIdentity identity;
    identity.id = account;
    connections.push_back(registry->enter(io.get_executor(), std::make_shared<protocol::FixedCaller>(identity)));
    const char name = static_cast<char>('a' + connections.size() - 1);
    connections.back()->set_closer([this, name] { closed.push_back(name); });
    return *connections.back();
  }
  HeldConnection& operator[](char name) { return *connections[static_cast<std::size_t>(name - 'a')]; }
  // The owner lets go once its socket is closed.
  void let_go(char name) { connections[static_cast<std::size_t>(name - 'a')].reset(); }
  bool make_room() { return registry->make_room([this] { ++wakes; }); }
  void run_closers() {
    io.restart();
    io.poll();
  }
};

TEST(HeldConnections, AtTheBoundTheLongestIdleConnectionMakesRoom) {
  Held held(3);
  held.enter();  // a
  held.enter();  // b
  held.enter();  // c
  ASSERT_TRUE(held['a'].busy());
  ASSERT_TRUE(held['a'].idle());  // idle again, now after b and c
  ASSERT_TRUE(held['b'].busy());  // in the middle of a request: not chosen while its account has an idle one

  EXPECT_FALSE(held.make_room());
  held.run_closers();
  EXPECT_EQ(held.closed, "c");
  EXPECT_FALSE(held['c'].busy()) << "a request came after it was chosen: it must not begin";
  EXPECT_EQ(held.wakes, 0);
  held.let_go('c');
  EXPECT_EQ(held.wakes, 1);
  EXPECT_EQ(held.registry->size(), 2u);
  EXPECT_TRUE(held.make_room());

  held.enter();  // d
  EXPECT_FALSE(held.make_room());
  held.run_closers();
  EXPECT_EQ(held.closed, "ca");
}

// With no connection idle, the account that holds the most places loses its longest-held one,
// busy as it is; one such close at a time.
TEST(HeldConnections, WithNoIdleConnectionTheAccountWithMostPlacesLosesItsLongestHeld) {
  struct Case {
    const char* what;
    std::vector<std::string> accounts;  // of a, b, c, ... in the order they were accepted
    std::string closed;
  };
  const Case cases[] = {
      {"one account holds three of four", {"0", "65534", "65534", "65534"}, "b"},
      {"the longest held of the account with most, not the longest held of all", {"0", "1000", "65534", "65534"}, "c"},
      {"a tie: the longest held of either", {"65534", "0", "0", "65534"}, "a"},
      {"the unknown account counts as one", {"0", "unknown", "unknown", "1000"}, "b"},
      {"one account alone", {"0", "0"}, "a"},
  };
  for (const Case& c : cases) {
    Held held(c.accounts.size());
    for (const std::string& account : c.accounts) ASSERT_TRUE(held.enter(account).busy());
    EXPECT_FALSE(held.make_room()) << c.what;
    held.run_closers();
    EXPECT_EQ(held.closed, c.closed) << c.what;
    // While it closes, no other connection is chosen.
    EXPECT_FALSE(held.make_room()) << c.what;
    held.run_closers();
    EXPECT_EQ(held.closed, c.closed) << c.what;
    EXPECT_FALSE(held[c.closed[0]].idle()) << c.what << ": once idle it ends";
    EXPECT_EQ(held.wakes, 0) << c.what;
    held.let_go(c.closed[0]);
    EXPECT_EQ(held.wakes, 1) << c.what;
    EXPECT_TRUE(held.make_room()) << c.what;
  }
}

// The account with most places makes room with its idle connection before a busy one, and
// another account's idle connection (a fresh one whose head is not in yet) is left alone.
TEST(HeldConnections, TheAccountWithMostPlacesMakesRoomWithItsIdleConnectionFirst) {
  Held held(4);
  held.enter("65534");  // a, busy
  held.enter("0");      // b, idle the longest
  held.enter("65534");  // c, idle
  held.enter("65534");  // d, busy
  ASSERT_TRUE(held['a'].busy());
  ASSERT_TRUE(held['d'].busy());
  EXPECT_FALSE(held.make_room());
  held.run_closers();
  EXPECT_EQ(held.closed, "c");
}

TEST(HeldConnections, AtTheAcceptLoopsEndIdleConnectionsCloseAndBusyOnesAfterTheirReply) {
  Held held(4);
  held.enter();  // a
  held.enter();  // b
  held.enter();  // c
  ASSERT_TRUE(held['b'].busy());
  held.registry->close_all();
  held.run_closers();
  EXPECT_EQ(held.closed, "ac");
  EXPECT_TRUE(held['b'].busy()) << "a request under way goes on";
  EXPECT_FALSE(held['b'].idle()) << "after its reply the connection ends";
  EXPECT_FALSE(held['a'].idle());
}

}  // namespace
}  // namespace qh::transport
