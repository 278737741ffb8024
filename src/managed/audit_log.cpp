#include "managed/audit_log.hpp"

#include <algorithm>
#include <iterator>

#include "os/console.hpp"
#include "os/error.hpp"
#include "os/system_log.hpp"
#include "os/thread.hpp"

namespace qh::managed {

using protocol::AuditRecord;
using protocol::AuditVerdict;
using protocol::Caller;
using protocol::FixedCaller;

void AuditBound::refill(Entry& entry, Clock::time_point now) const {
  if (entry.tokens >= limits_.burst) {
    entry.refilled = now;
    return;
  }
  const auto steps = (now - entry.refilled) / limits_.refill;
  if (steps <= 0) return;
  entry.tokens = std::min(limits_.burst, entry.tokens + static_cast<std::size_t>(steps));
  entry.refilled = entry.tokens >= limits_.burst ? now : entry.refilled + steps * limits_.refill;
}

AuditBound::Entry& AuditBound::entry_for(const Key& key, const std::shared_ptr<const Caller>& caller,
                                         Clock::time_point now) {
  if (const auto it = entries_.find(key); it != entries_.end()) return it->second;
  if (entries_.size() >= limits_.keys) {
    // An account that holds nothing back and could write a whole burst again is as good as new.
    for (auto it = entries_.begin(); it != entries_.end();) {
      refill(it->second, now);
      it = it->second.held_back == 0 && it->second.tokens >= limits_.burst ? entries_.erase(it) : std::next(it);
    }
  }
  if (entries_.size() >= limits_.keys) {
    // Every place followed: the newcomers share one.
    const Key shared{std::string(), key.second};
    static const auto several = std::make_shared<const FixedCaller>(
        CallerIdentity{std::string(kUnknownAccount), "several accounts", std::nullopt});
    return entries_.try_emplace(shared, Entry{limits_.burst, now, 0, several, true}).first->second;
  }
  return entries_.try_emplace(key, Entry{limits_.burst, now, 0, caller, false}).first->second;
}

AuditRecord AuditBound::summary(const Key& key, Entry& entry) const {
  AuditRecord record;
  record.verdict = AuditVerdict::suppressed;
  record.suppressed_verdict = key.second;
  record.suppressed = entry.held_back;
  record.origin.connection_caller = entry.caller;
  entry.held_back = 0;
  return record;
}

std::vector<AuditRecord> AuditBound::admit(AuditRecord record, Clock::time_point now) {
  // The account's id identifies it (a quick look-up, and one the connection keeps); the unknown
  // account is one account.
  std::shared_ptr<const Caller> caller = record.origin.connection_caller;
  if (!caller) caller = protocol::unknown_caller();
  Key key{caller->account_id(), record.verdict};
  Entry& entry = entry_for(key, caller, now);
  refill(entry, now);
  std::vector<AuditRecord> out;
  if (entry.tokens == 0) {
    if (entry.held_back++ == 0 && !entry.shared) entry.caller = caller;
    return out;
  }
  --entry.tokens;
  if (entry.held_back > 0) out.push_back(summary(key, entry));
  out.push_back(std::move(record));
  return out;
}

std::vector<AuditRecord> AuditBound::due(Clock::time_point now) {
  std::vector<AuditRecord> out;
  for (auto& [key, entry] : entries_) {
    if (entry.held_back == 0) continue;
    refill(entry, now);
    if (entry.tokens == 0) continue;
    --entry.tokens;
    out.push_back(summary(key, entry));
  }
  return out;
}

std::optional<AuditBound::Clock::time_point> AuditBound::next_due() const {
  std::optional<Clock::time_point> next;
  for (const auto& [key, entry] : entries_) {
    if (entry.held_back == 0) continue;
    const Clock::time_point at = entry.tokens > 0 ? entry.refilled : entry.refilled + limits_.refill;
    if (!next || at < *next) next = at;
  }
  return next;
}

AuditLog::AuditLog(Write write, Tell tell, AuditBound::Limits limits, std::size_t queue_limit)
    : write_(std::move(write)), tell_(std::move(tell)), queue_limit_(queue_limit), bound_(limits) {
  // A thread that cannot be created is a fatal error: the noexcept ends the process at once.
  [&]() noexcept { writer_ = std::thread([this] { run(); }); }();
}

AuditLog::~AuditLog() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

void AuditLog::record(AuditRecord record) {
  // The bound asks for the account's id: looked up here, before the lock, should the connection
  // not have asked yet (the connection keeps the answer).
  static_cast<void>(record.origin.caller().account_id());
  {
    const std::lock_guard lock(mutex_);
    std::vector<AuditRecord> admitted_records = bound_.admit(std::move(record), AuditBound::Clock::now());
    if (admitted_records.empty()) held_back_since_ = true;
    for (AuditRecord& admitted : admitted_records) {
      if (queue_.size() >= queue_limit_) {
        ++skipped_;
        ++unreported_;
        continue;
      }
      queue_.push_back(std::move(admitted));
    }
  }
  wake_.notify_one();
}

void AuditLog::name_ahead(std::shared_ptr<const Caller> caller) {
  if (!caller) return;
  {
    const std::lock_guard lock(mutex_);
    if (to_name_.size() >= kAuditNamingLimit) return;
    to_name_.push_back(std::move(caller));
  }
  wake_.notify_one();
}

std::uint64_t AuditLog::skipped() const {
  const std::lock_guard lock(mutex_);
  return skipped_;
}

void AuditLog::drain() {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [&] { return queue_.empty() && !writing_; });
}

void AuditLog::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Callers to be named first: their records come later, and find the names kept.
    while (!to_name_.empty()) {
      const std::shared_ptr<const Caller> caller = std::move(to_name_.front());
      to_name_.pop_front();
      lock.unlock();
      {
        // Naming a caller may read the account database and scan processes: work for which no
        // request may wait, done below the serving threads' priority, and with no lock of ours
        // held (the records' lock is taken by the threads that serve requests).
        const os::LoweredPriority lowered{os::HashingPriority{}};
        static_cast<void>(caller->identity());
      }
      lock.lock();
    }
    if (queue_.empty()) {
      drained_.notify_all();
      if (closing_) return;
      const std::optional<AuditBound::Clock::time_point> due = bound_.next_due();
      // A record held back may bring the next summary's time forward: look again.
      auto ready = [&] { return closing_ || !queue_.empty() || !to_name_.empty() || held_back_since_; };
      if (due) {
        wake_.wait_until(lock, *due, ready);
      } else {
        wake_.wait(lock, ready);
      }
    }
    held_back_since_ = false;
    for (AuditRecord& summary : bound_.due(AuditBound::Clock::now())) queue_.push_back(std::move(summary));
    if (queue_.empty()) continue;
    std::deque<AuditRecord> batch;
    batch.swap(queue_);
    writing_ = true;
    lock.unlock();
    for (AuditRecord& record : batch) write_one(record);
    lock.lock();
    writing_ = false;
  }
}

// On the writer's thread, without the lock while the log is written.
void AuditLog::write_one(const AuditRecord& record) {
  std::uint64_t lost = 0;
  {
    const std::lock_guard lock(mutex_);
    lost = unreported_;
  }
  if (lost > 0) {
    AuditRecord count;
    count.verdict = AuditVerdict::lost;
    count.suppressed = lost;
    if (write_(count)) {
      const std::lock_guard lock(mutex_);
      unreported_ -= lost;
    }
  }
  const os::Result<void> written = write_(record);
  if (written) return;
  bool first = false;
  {
    const std::lock_guard lock(mutex_);
    ++skipped_;
    ++unreported_;
    first = !std::exchange(told_, true);
  }
  if (first) tell_(written.error().code);
}

namespace {

void tell_on_stderr(std::string_view where, int code) {
  os::write_stderr("quorvel-helper: audit records cannot be written to " + std::string(where) + ": " +
                   os::error_text(code) + "; each such record is skipped and counted\n");
}

}  // namespace

os::Result<void> write_to_system_log(os::SystemLog& log, const AuditRecord& r) {
  const auto fields = protocol::audit_fields(r);
  const auto inserts = protocol::audit_inserts(r);
  const std::string& message = fields.front().second;  // MESSAGE comes first
  os::SystemLogEntry entry;
  entry.severity = static_cast<os::LogSeverity>(protocol::audit_severity(r));
  entry.message = message;
  entry.fields = &fields;
  entry.event_id = static_cast<unsigned>(protocol::audit_message_of(r)) + 1;  // the table counts from 1
  entry.inserts = &inserts;
  return log.write(entry);
}

namespace {

// Never destroyed: a start or stop may come until the process ends, and its writer is not one
// of the threads a teardown waits for.
AuditLog& service_audit_log() {
  static AuditLog* const log = [] {
    auto* system_log = new os::SystemLog(os::SystemLog::open(os::kEventSource));
    return new AuditLog(
        [system_log](const AuditRecord& r) { return write_to_system_log(*system_log, r); },
        [system_log](int code) { tell_on_stderr(system_log->name(), code); });
  }();
  return *log;
}

}  // namespace

void open_audit_log() { static_cast<void>(service_audit_log()); }

void audit(AuditRecord record) { service_audit_log().record(std::move(record)); }

void audit_name_ahead(const protocol::RequestOrigin& origin) { service_audit_log().name_ahead(origin.connection_caller); }

}  // namespace qh::managed
