// The handlers of the `start`, `stop` and `logs` routes, backed by the process slot and log ring.
#pragma once

#include "protocol/routes.hpp"

namespace qh::service {

protocol::Handlers managed_process_handlers();

}  // namespace qh::service
