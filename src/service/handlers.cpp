#include "service/handlers.hpp"

#include <memory>

#include "managed/audit_log.hpp"
#include "managed/log_ring.hpp"
#include "managed/process_slot.hpp"
#include "managed/verify.hpp"
#include "os/thread.hpp"

namespace qh::service {

using managed::audit;
using managed::launch_managed_process;
using managed::log_ring_snapshot;
using managed::SlotChange;
using managed::stop_managed_process;
using managed::Verification;
using managed::verify_executable;
using protocol::AuditRecord;
using protocol::AuditVerdict;
using protocol::Handlers;
using protocol::RefusalRule;
using protocol::RequestOrigin;
using protocol::StartParams;
using protocol::StartVerdict;

namespace {

AuditRecord start_record(AuditVerdict verdict, const RequestOrigin& origin, const StartParams& params) {
  AuditRecord record;
  record.verdict = verdict;
  record.origin = origin;
  record.path = params.path;
  return record;
}

// The launch, after the verification passed, under the name it checked: what it ended (a
// replacement), then what it launched or why it failed. The argument is never recorded: it may
// carry secrets.
std::string launch(const StartParams& params, const RequestOrigin& origin, const std::string& checked_path,
                   os::OwnedHandle file, const os::ProgramEnvironment& environment) {
  SlotChange change;
  std::string text = launch_managed_process(checked_path, params.arg, std::move(file), environment, &change);
  if (change.ended) {
    AuditRecord replaced = start_record(AuditVerdict::replaced, origin, params);
    replaced.ended_pid = change.ended;
    audit(std::move(replaced));
  }
  AuditRecord record = start_record(change.launched ? AuditVerdict::launched : AuditVerdict::failed, origin, params);
  record.checked_path = checked_path;
  record.pid = change.launched;
  record.error = std::move(change.error);
  audit(std::move(record));
  return text;
}

// The verification alone: it opens and hashes the client's file (and on Windows opens the folders
// of PATH for the program's environment) and holds nothing but that file and this request's
// parameters, so a file system that never answers holds this call and no other. The process
// slot and the log ring are reached only by the launch it hands on.
StartVerdict verify_start(StartParams params, const RequestOrigin& origin) {
  managed::audit_name_ahead(origin);
  // Below the serving threads while it hashes; an account's further verifications lower still, so
  // that its many take little from another account's one (which runs at the first's priority).
  const os::HashingPriority priority{static_cast<unsigned>(origin.account_verifications_before)};
  Verification verification = verify_executable(params.path, origin.ended.get(), priority);
  if (!verification.verified_file) {
    AuditRecord record = start_record(AuditVerdict::refused, origin, params);
    record.rule = verification.rule;
    record.checked_path = std::move(verification.checked_path);
    record.object = std::move(verification.object);
    record.problem = std::move(verification.problem);
    record.error = std::move(verification.error);
    audit(std::move(record));
    return StartVerdict(std::move(verification.refusal));
  }
  StartVerdict verdict;
  // Shared only because the launch is a copyable function; it runs once.
  auto file = std::make_shared<os::OwnedHandle>(std::move(*verification.verified_file));
  // The program is started under the name that was checked, never the client's path. The origin
  // is copied: the record of the launch names its caller too.
  verdict.launch = [params = std::move(params), origin, checked = std::move(verification.program_name), file,
                    environment = std::move(verification.environment)] {
    return launch(params, origin, checked, std::move(*file), environment);
  };
  return verdict;
}

std::string stop(const RequestOrigin& origin) {
  managed::audit_name_ahead(origin);
  SlotChange change;
  std::string text = stop_managed_process(&change);
  AuditRecord record;
  record.verdict = AuditVerdict::stopped;
  record.origin = origin;
  record.ended_pid = change.ended ? change.ended : change.not_ended;
  record.error = text;  // empty unless the program has not ended
  audit(std::move(record));
  return text;
}

// With the text its client got: it names the limit met (the bound, or the account's share).
void refused_busy(const StartParams& params, const RequestOrigin& origin, std::string_view reply) {
  AuditRecord record = start_record(AuditVerdict::refused, origin, params);
  record.rule = RefusalRule::busy;
  record.error = std::string(reply);
  audit(std::move(record));
}

}  // namespace

Handlers managed_process_handlers() {
  return Handlers{&verify_start, &stop, &log_ring_snapshot, &refused_busy};
}

}  // namespace qh::service
