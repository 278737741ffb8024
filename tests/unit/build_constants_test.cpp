// The control port and client timeout compiled in are the ones this tree was configured with
// (a default build's values are checked by tests/default_build.cmake).
#include <gtest/gtest.h>

#include "transport/connection.hpp"
#include "transport/server.hpp"

namespace qh::transport {
namespace {

TEST(BuildConstants, AreTheConfiguredOnes) {
  EXPECT_EQ(kListenPort, QH_CONFIGURED_CONTROL_PORT);
  EXPECT_EQ(kClientTimeout, std::chrono::seconds(QH_CONFIGURED_CLIENT_TIMEOUT_SECONDS));
}

}  // namespace
}  // namespace qh::transport
