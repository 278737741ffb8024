#include "service/handlers.hpp"

#include <memory>

#include "managed/log_ring.hpp"
#include "managed/process_slot.hpp"
#include "managed/verify.hpp"

namespace qh::service {

using managed::launch_managed_process;
using managed::log_ring_snapshot;
using managed::stop_managed_process;
using managed::Verification;
using managed::verify_executable;
using protocol::Handlers;
using protocol::StartParams;
using protocol::StartVerdict;

namespace {

// The verification alone: it opens and hashes the client's file and holds nothing but that file
// and this request's parameters, so a file system that never answers holds this call and no
// other. The process slot and the log ring are reached only by the launch it hands on.
StartVerdict verify_start(StartParams params) {
  Verification verification = verify_executable(params.path);
  if (!verification.verified_file) return StartVerdict(std::move(verification.refusal));
  StartVerdict verdict;
  // Shared only because the launch is a copyable function; it runs once.
  auto file = std::make_shared<os::OwnedHandle>(std::move(*verification.verified_file));
  verdict.launch = [name = std::move(verification.program_name), arg = std::move(params.arg), file] {
    return launch_managed_process(name, arg, std::move(*file));
  };
  return verdict;
}

}  // namespace

Handlers managed_process_handlers() {
  return Handlers{&verify_start, &stop_managed_process, &log_ring_snapshot};
}

}  // namespace qh::service
