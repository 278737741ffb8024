// The caller of one accepted connection: the account behind the client's socket, asked of the
// system only when first needed (see protocol/caller.hpp).
#pragma once

#include <memory>
#include <mutex>

#include "os/caller.hpp"
#include "protocol/caller.hpp"
#include "transport/asio.hpp"

namespace qh::transport {

class ConnectionCaller final : public protocol::Caller {
 public:
  explicit ConnectionCaller(const os::TcpEnds& ends) : ends_(ends) {}

  const std::string& account_id() const override;
  const CallerIdentity& identity() const override;

 private:
  // What the lookups found, on the heap: every connection has a caller, few are ever asked.
  struct Found {
    os::CallerAccount account;
    CallerIdentity identity;
  };

  const os::TcpEnds ends_;
  mutable std::once_flag account_once_;
  mutable std::once_flag identity_once_;
  mutable std::unique_ptr<Found> found_;  // set by the first account_id()
};

// The caller of a connection with these ends (the service's own, the client's), as the accepted
// socket reports them.
std::shared_ptr<const protocol::Caller> connection_caller(const tcp::endpoint& service, const tcp::endpoint& client);

}  // namespace qh::transport
