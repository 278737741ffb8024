#include "protocol/caller.hpp"

namespace qh::protocol {

const std::shared_ptr<const Caller>& unknown_caller() {
  static const std::shared_ptr<const Caller> caller = std::make_shared<FixedCaller>(CallerIdentity{});
  return caller;
}

}  // namespace qh::protocol
