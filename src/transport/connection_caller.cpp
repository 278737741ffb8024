#include "transport/connection_caller.hpp"

namespace qh::transport {

const std::string& ConnectionCaller::account_id() const {
  std::call_once(account_once_, [this] { found_.reset(new Found{os::find_caller_account(ends_), {}}); });
  return found_->account.id;
}

const CallerIdentity& ConnectionCaller::identity() const {
  std::call_once(identity_once_, [this] {
    account_id();
    found_->identity = os::describe_caller(found_->account);
  });
  return found_->identity;
}

std::shared_ptr<const protocol::Caller> connection_caller(const tcp::endpoint& service, const tcp::endpoint& client) {
  // The listener is IPv4 only; any other family has no owner to look up.
  if (!service.address().is_v4() || !client.address().is_v4()) return protocol::unknown_caller();
  os::TcpEnds ends;
  ends.service_address = service.address().to_v4().to_uint();
  ends.service_port = service.port();
  ends.client_address = client.address().to_v4().to_uint();
  ends.client_port = client.port();
  return std::make_shared<ConnectionCaller>(ends);
}

}  // namespace qh::transport
