// The audit log: every start and stop as a record in the system's log, written off the request's
// path and bounded per account.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/result.hpp"
#include "protocol/audit.hpp"

namespace qh::managed {

// Each account may write, for each verdict, a burst of kAuditBurst records and then one every
// kAuditRefill: a client that floods starts makes the service write at most that, whatever it
// sends. What is held back is counted and written as one "N similar records suppressed" record
// once its account may write again.
inline constexpr std::size_t kAuditBurst = 20;
inline constexpr std::chrono::seconds kAuditRefill{5};
// The accounts and verdicts followed at once. Past this, records of accounts not yet followed share
// one count ("several accounts"), so that the bound's own table stays small.
inline constexpr std::size_t kAuditKeys = 1024;
// Records handed over and not yet written. Past this, a record is skipped and counted as one the
// log did not take: a log that does not keep up never holds a request nor grows the service.
inline constexpr std::size_t kAuditQueueLimit = 1024;
inline constexpr std::size_t kAuditNamingLimit = 64;

// The per-account bound as a pure decision over records and times (its tests give the times).
class AuditBound {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::size_t burst = kAuditBurst;
    Clock::duration refill = kAuditRefill;
    std::size_t keys = kAuditKeys;
  };
  AuditBound() : AuditBound(Limits{}) {}
  explicit AuditBound(Limits limits) : limits_(limits) {}

  // What to write for `record` at `now`, in order: the summary of the similar records held back
  // before it (when there were any), then the record; nothing when it is held back.
  std::vector<protocol::AuditRecord> admit(protocol::AuditRecord record, Clock::time_point now);

  // The summaries whose accounts may write again at `now`.
  std::vector<protocol::AuditRecord> due(Clock::time_point now);

  // When the next summary may come due; nullopt when nothing is held back.
  std::optional<Clock::time_point> next_due() const;

  std::size_t followed() const { return entries_.size(); }

 private:
  struct Entry {
    std::size_t tokens;
    Clock::time_point refilled;
    std::uint64_t held_back = 0;
    std::shared_ptr<const protocol::Caller> caller;  // the account of the records held back
    bool shared = false;  // the place accounts past the table share: its caller stays "several accounts"
  };
  using Key = std::pair<std::string, protocol::AuditVerdict>;
  void refill(Entry& entry, Clock::time_point now) const;
  Entry& entry_for(const Key& key, const std::shared_ptr<const protocol::Caller>& caller, Clock::time_point now);
  protocol::AuditRecord summary(const Key& key, Entry& entry) const;

  Limits limits_;
  std::map<Key, Entry> entries_;
};

// Hands records to a writer thread of its own. record() takes a lock for a moment and never waits
// for the log; the writer writes what it is handed in order, and a record the log does not take is
// skipped: counted, told once through `tell`, and written as a count once the log takes one again.
class AuditLog {
 public:
  using Write = std::function<os::Result<void>(const protocol::AuditRecord&)>;
  using Tell = std::function<void(int code)>;
  AuditLog(Write write, Tell tell, AuditBound::Limits limits = {}, std::size_t queue_limit = kAuditQueueLimit);
  // Writes what it was handed, then joins its thread.
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  void record(protocol::AuditRecord record);

  // Has the writer name `caller` now, ahead of the record its request will make: the calling
  // process can only be found while its client still holds the socket, and the request's own
  // work (hashing, waiting for a process) gives the writer that time. Never waits; at most
  // kAuditNamingLimit wait, and past that a caller is left to be named with its record.
  void name_ahead(std::shared_ptr<const protocol::Caller> caller);

  // Records the log did not take, all told (tests, diagnostics).
  std::uint64_t skipped() const;
  // Waits until every record handed over so far has been written or skipped (tests).
  void drain();

 private:
  void run();
  void write_one(const protocol::AuditRecord& record);

  const Write write_;
  const Tell tell_;
  const std::size_t queue_limit_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::condition_variable drained_;
  AuditBound bound_;
  std::deque<protocol::AuditRecord> queue_;
  std::deque<std::shared_ptr<const protocol::Caller>> to_name_;
  std::uint64_t skipped_ = 0;
  std::uint64_t unreported_ = 0;  // skipped since the log last took a record
  bool told_ = false;
  bool writing_ = false;
  bool held_back_since_ = false;  // a record was held back since the writer last looked at the bound
  bool closing_ = false;
  std::thread writer_;
};

// The service's audit log: chooses the system's log (os/system_log.hpp) and starts its writer.
// The service calls it once before it serves, so that its thread is there from the start; the
// first audit() does otherwise.
void open_audit_log();

// Hands a record to the service's audit log.
void audit(protocol::AuditRecord record);

// The service's audit log names a request's caller ahead of its record (AuditLog::name_ahead).
void audit_name_ahead(const protocol::RequestOrigin& origin);

}  // namespace qh::managed
