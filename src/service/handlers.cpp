#include "service/handlers.hpp"

#include "managed/log_ring.hpp"
#include "managed/process_slot.hpp"
#include "managed/verify.hpp"

namespace qh::hub {

namespace {

std::string start_handler(StartParams params) {
  Verification verification = verify_executable(params.path);
  if (!verification.verified_file) return std::move(verification.refusal);
  return launch_managed_process(params.path, params.arg, std::move(*verification.verified_file));
}

}  // namespace

Handlers managed_process_handlers() {
  return Handlers{&start_handler, &stop_managed_process, &log_ring_snapshot};
}

}  // namespace qh::hub
