// Where the handlers that may block run, and how their replies come back to the connection's loop.
//
// A start's verification opens and reads a file that the client names, and a file system can
// keep that open or read waiting for as long as another account likes (a FUSE daemon that never
// answers, an oplock whose break is never acknowledged). So a verification runs on a thread of
// its own, never on the slot pool where stop and every launch run: however many verifications
// wait, stop and a start whose file answers are served in their usual time. A verification
// cannot reach anything another request needs: its thread holds the request's parameters and
// its file, and nothing else (not the router, not the connection, no lock while it verifies); the
// process slot and the log ring are reached only by the launch, which the verification hands
// back to the connection's loop, which hands it on to the slot pool. The request waits on its
// loop in a timer wait that holds no thread; its connection stays busy and keeps its place under
// the connection bound.
//
// Threads are memory, so verifications are bounded: at most half the connection bound at once,
// so that stuck verifications can never hold every place under that bound (stop, logs and ping
// always find room); a start past that is refused at once with a text that says why. Each
// verification thread reserves a small stack and runs below the priority of the threads that
// serve requests, an account's later ones lower still.
//
// One account may hold at most half of those places (kVerificationShareDivisor): a verification
// cannot be taken back once its thread waits in the file system (on Linux nothing cuts a stuck
// open short), so the share is kept when a start comes, not reclaimed later, and half leaves
// every other account, together, at least as many as the one that holds most. A start past its
// account's share is refused with the same text (naming the share); other accounts' starts are
// served.
//
// A verification ends when nobody waits for it: at the client timeout (its start is then refused
// as a file that could not be read) and as soon as its connection gives up on it (its client has
// gone, or the connection was closed to make room). Its hashing stops at the next read; where the
// platform can cut a blocked open or read short (Windows), its waiting I/O is cancelled too,
// again and again until it returns. Where it cannot (Linux), an open or read that the file system
// never answers waits until the file system answers or its connection is aborted.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "os/thread.hpp"
#include "protocol/routes.hpp"
#include "transport/asio.hpp"

namespace qh::transport {

struct ServeContext;
struct VerificationJob;

// One account holds at most the verification bound divided by this (see above).
inline constexpr std::size_t kVerificationShareDivisor = 2;

// The verifications under way, at most a bound of them, and whether the loops may still be
// posted to. Thread-safe.
class Verifications {
 public:
  explicit Verifications(std::size_t bound)
      : bound_(bound), share_(std::max<std::size_t>(1, bound / kVerificationShareDivisor)) {}
  Verifications(const Verifications&) = delete;
  Verifications& operator=(const Verifications&) = delete;

  std::size_t bound() const { return bound_; }
  // The most that one account may hold at once.
  std::size_t share() const { return share_; }

  // Serving ends, and the loops are to be torn down once the slot pool has been joined: a
  // verification that ends from now on posts nothing anywhere, and nothing more is handed to the
  // slot pool (its verified file is closed and nothing launched). The requests still waiting for
  // a verification are let go on their loops, which must still run, so that their connections
  // end; a verification's thread may go on for as long as its file system keeps it.
  void close();

  // For blocking_handlers.cpp (and the share's tests).
  enum class Entry : std::uint8_t { entered, at_bound, past_share, closed };
  // One more under way for `account`, unless the bound or the account's share is reached, or
  // the registry is closed. `before`, when given, is set to how many the account had already.
  Entry enter(const std::string& account, std::size_t* before = nullptr);
  void leave(const std::string& account);  // one that never started its thread
  void started(VerificationJob& job, os::StartedThread thread);
  // Nobody waits for the verification any more: its hashing stops at its next read, and where
  // the platform can, its waiting I/O is cancelled (again at each call, until it returns).
  void end(VerificationJob& job);
  // The verification has returned: it is no longer under way, and `post` runs unless closed.
  void finish(VerificationJob& job, const std::function<void()>& post);
  // Runs `post` unless closed, under the lock: whatever it hands to the slot pool is either
  // handed before close() or not at all, so the pool's join waits for it.
  bool while_open(const std::function<void()>& post);

 private:
  const std::size_t bound_;
  const std::size_t share_;
  std::mutex mutex_;
  std::size_t running_ = 0;
  std::unordered_map<std::string, std::size_t> per_account_;  // only accounts with one under way
  bool open_ = true;
  std::unordered_set<VerificationJob*> started_;  // whose thread is verifying
};

// Called on the connection's loop when nobody waits for a handler's reply any more (its client
// has gone, or the connection is being closed): a verification ends (Verifications::end) and its
// `done` is dropped, on the loop but not inside this call, so that nothing it holds keeps the
// connection. Nothing happens for other handlers (stop and launches are quick) or once the reply
// was delivered. True when `done` was dropped (it will never be called).
using GiveUp = std::function<bool()>;

// Runs the handler that `routing` names (one for which runs_blocking is true) off the loop and
// calls `done` with its reply on `loop`, never inside this call. Once serving has ended
// (Verifications::close), `done` may be dropped instead (on the loop, or with it): a start that
// comes then is neither answered nor recorded. Returns what gives up on it.
GiveUp run_off_loop(const std::shared_ptr<ServeContext>& ctx, LoopExecutor loop, protocol::Routing routing,
                    std::function<void(protocol::Reply)> done);

// The same for a coroutine on the connection's loop. The reply goes into the waiting caller's
// frame: returned through the awaitable's own result, a Reply holding a shared_ptr was read back
// from the wrong place in GCC 12 builds (UBSan: an optional's flag loaded from the reply's status).
awaitable<void> run_off_loop(std::shared_ptr<ServeContext> ctx, protocol::Routing routing, protocol::Reply* reply);

}  // namespace qh::transport
