// Who holds a connection's client socket, as its start and stop requests' audit records name it.
#pragma once

#include "protocol/audit.hpp"
#include "transport/asio.hpp"

namespace qh::transport {

// Placeholder until the account lookup lands: every caller is the shared unknown account.
template <class Socket>
protocol::Caller request_caller(const Socket&) {
  return protocol::Caller{"unknown", {}, {}};
}

}  // namespace qh::transport
