#include "os/trust.hpp"

namespace qh::os {

Result<std::optional<LocationFault>> find_location_fault(NativeHandle) {
  return std::optional<LocationFault>{};
}

Result<bool> readable_by_every_account(NativeHandle) { return true; }

}  // namespace qh::os
