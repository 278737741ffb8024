// Who sent a request: the connection's caller (the local account that owns the client's socket),
// and over which protocol. The framing layers attach it to every request view; the handlers of
// start and stop receive it, and the shares of the global limits are decided by its account.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/caller_identity.hpp"

namespace qh::protocol {

// One connection's caller, looked up lazily: nothing is asked of the system until a decision or
// a record needs it, so that a ping costs no lookup. Each answer is looked up once and kept for
// the connection's life (its client cannot change the owner of its socket). Thread-safe: a
// verification's thread, the slot pool and the connection's loop may all ask.
class Caller {
 public:
  virtual ~Caller() = default;

  // The account's id (CallerIdentity::id): quick (one kernel query or table read), so a decision
  // on an event loop may ask for it. kUnknownAccount when the owner cannot be found.
  virtual const std::string& account_id() const = 0;

  // The account's id, its name and the process that holds the client's socket where known. The
  // first call may read the account database and scan processes: call it off the event loops (a
  // verification's thread, the slot pool). Its id is always account_id().
  virtual const CallerIdentity& identity() const = 0;
};

// A caller whose answers are fixed: the one unknown account, or a stand-in account in tests.
class FixedCaller final : public Caller {
 public:
  explicit FixedCaller(CallerIdentity identity) : identity_(std::move(identity)) {}
  const std::string& account_id() const override { return identity_.id; }
  const CallerIdentity& identity() const override { return identity_; }

 private:
  CallerIdentity identity_;
};

// The caller of requests whose connection has none (tests, fuzzers): the unknown account.
const std::shared_ptr<const Caller>& unknown_caller();

// What a handler learns of a request besides its parameters.
struct RequestOrigin {
  // The connection's caller, shared with the connection; null when the framing layer had none.
  std::shared_ptr<const Caller> connection_caller;
  // The request's protocol, a static text: "HTTP/1.0", "HTTP/1.1" or "HTTP/2" (empty when the
  // request did not come through a framing layer).
  std::string_view protocol;
  // Set by the framing layers once nobody waits for the reply any more (its client has gone, or
  // the client timeout has passed): a handler that reads for long stops at its next read. Null
  // for requests that are not cut short (only a start's verification has one).
  std::shared_ptr<const std::atomic<bool>> ended;
  // For a start's verification: how many verifications of the caller's account were under way
  // when it began. Its account's first hashes at a better priority than its further ones.
  std::size_t account_verifications_before = 0;

  // The caller, the unknown account when there is none.
  const Caller& caller() const { return connection_caller ? *connection_caller : *unknown_caller(); }
};

}  // namespace qh::protocol
