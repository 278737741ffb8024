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
  const os::TcpEnds ends_;
  mutable std::once_flag account_once_;
  mutable os::CallerAccount account_;
  mutable std::once_flag identity_once_;
  mutable CallerIdentity identity_;
};

// The caller of a connection with these ends (the service's own, the client's), as the accepted
// socket reports them.
std::shared_ptr<const protocol::Caller> connection_caller(const tcp::endpoint& service, const tcp::endpoint& client);

}  // namespace qh::transport
