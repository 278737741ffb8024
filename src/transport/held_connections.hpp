// The connections the service holds: at most a bound of them, and, when a new client comes while
// the bound is reached, the one that has been idle longest makes room.
//
// Why close the longest-idle connection rather than stop accepting until one ends: a local client
// can open idle connections as fast as the service accepts them and keep each for the whole client
// timeout (and open the next as soon as one times out), so a service that only waited would leave
// every other client in the listen queue for as long as that client likes. Closing an idle
// connection costs its owner nothing it was promised (a client must expect an idle keep-alive
// connection to be closed, and nothing was in flight on it), and a fresh client is served at once.
// Idle means only waiting for the client's bytes: no handler at work and nothing to send. A
// request whose bytes are still coming (a body that never ends, an HTTP/2 stream that is never
// finished) keeps nobody else out either: its client could renew it for ever.
//
// At the bound the places are shared by account (the local account behind each client's socket,
// looked up only then): the account that holds the most places makes room, with its longest idle
// connection if it has one, else with its longest-held one, busy or not (a handler at work is
// given up, a reply its client holds back is dropped). So one account keeps at most as many
// places as every other account together once they need them, and a newcomer of another account
// neither waits for one account's busy connections to end nor has its own fresh connection (idle
// until its first request head is in) closed by that account's next newcomer. One such close is
// under way at a time; while it is, the accept loop waits for it (or for any connection to end
// or become idle).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/intrusive/list.hpp>

#include "protocol/caller.hpp"
#include "transport/asio.hpp"

namespace qh::transport {

// At most this many connections at once: far above what local clients use (a few each), and
// enough for the memory of each one held to stay small (a few KiB when idle).
inline constexpr std::size_t kConnectionBound = 1024;
// Descriptors kept free for everything else the service holds: its listener, standard streams and
// runtime, the managed program's pipes and handles, files being verified by several handlers at
// once, and the connection accepted at the bound that waits for another to make room.
inline constexpr std::size_t kDescriptorHeadroom = 64;

// The bound for a process that may hold `descriptor_limit` descriptors: kConnectionBound, or fewer
// when the descriptor limit would run out first (at least one).
std::size_t connection_bound(std::size_t descriptor_limit);

class HeldConnections;

// One connection's place among the held ones, from its acceptance until it is let go (the socket
// closed). Owned by the layer that serves the connection; a close that is on its way holds it too.
// idle(), busy() and set_closer() are called on the connection's loop (the thread that serves it).
class HeldConnection : public std::enable_shared_from_this<HeldConnection> {
 public:
  HeldConnection(std::shared_ptr<HeldConnections> registry, asio::any_io_executor loop,
                 std::shared_ptr<const protocol::Caller> caller);
  ~HeldConnection();
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;

  // What ends the connection now: shut the socket down and cancel, so that the pending operation
  // completes and the owner closes the socket once it is over (never under a pending operation).
  // Each layer that takes the connection over sets its own, and clears it (an empty function)
  // before it lets go of what the closer refers to.
  void set_closer(std::function<void()> closer) { closer_ = std::move(closer); }

  // The connection only waits for the client's bytes, with no handler at work and nothing to send
  // (HTTP/1: a request head, the rest of a body, or bytes to drop; HTTP/2: streams may be open,
  // waiting for their requests' bytes). From now on it may be closed to make room. False when it
  // is to end instead (chosen to make room, or the accept loop has ended).
  bool idle();
  // The connection has work: a request is to be served (its handler run or its reply sent). False
  // when the connection was chosen to be closed while it was idle: the request must not be
  // served, and the connection ends. A connection already busy always may: if it is to end, it
  // does so once it is idle again.
  bool busy();

  // Who is calling on this connection: handed with every request to the handlers.
  const std::shared_ptr<const protocol::Caller>& caller() const { return caller_; }

 private:
  friend class HeldConnections;
  using Hook = boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

  // Runs the closer on the connection's loop.
  void close_soon();

  std::shared_ptr<HeldConnections> registry_;
  asio::any_io_executor loop_;
  const std::shared_ptr<const protocol::Caller> caller_;
  std::function<void()> closer_;  // on the loop only
  bool idle_ = true;              // the connection's own view, on the loop only
  std::atomic<bool> closing_{false};  // set once, under the registry's lock
  bool closing_for_room_ = false;     // being closed to make room, under the registry's lock
  std::uint64_t accepted_ = 0;        // the order of acceptance, set once by enter()
  Hook hook_;                     // in the registry's idle or busy list, under its lock
};

// Thread-safe: connections on every worker thread report to it. Each change is O(1): an idle
// connection moves to the back of the idle list, so its front is always the longest idle one.
class HeldConnections : public std::enable_shared_from_this<HeldConnections> {
 public:
  explicit HeldConnections(std::size_t bound) : bound_(bound) {}
  ~HeldConnections() = default;
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;

  std::size_t bound() const { return bound_; }
  std::size_t size() const;

  // For the accept loop, with a connection just accepted: true when it may be held now. Otherwise
  // a connection of the account that holds the most places (its longest idle, else its longest
  // held) is being closed, and `wake` is called once, from any thread, when it is worth asking
  // again (a connection was let go or became idle). May look up the accounts of the connections
  // held (each once in its life).
  bool make_room(std::function<void()> wake);

  // The accept loop ends: its wake-up is dropped.
  void drop_wake();

  // A newly accepted connection, idle since now, whose handlers run on `loop`, and its caller.
  // Only after make_room() said yes.
  std::shared_ptr<HeldConnection> enter(asio::any_io_executor loop,
                                        std::shared_ptr<const protocol::Caller> caller = protocol::unknown_caller());

  // The accept loop has ended: every idle connection is closed now, every other one as soon as
  // it has sent its reply; nothing waits for room any more.
  void close_all();

  // The loops are to be torn down: every connection is ended now, idle or not (its pending
  // operation completes while its loop still runs), and none may begin a request any more.
  void end_all();
  // Returns once every connection has been let go.
  void wait_until_empty();

 private:
  friend class HeldConnection;
  using List = boost::intrusive::list<
      HeldConnection,
      boost::intrusive::member_hook<HeldConnection, HeldConnection::Hook, &HeldConnection::hook_>,
      boost::intrusive::constant_time_size<false>>;

  // Under the lock: the waiting accept loop's wake, taken out to be called after unlocking.
  std::function<void()> take_wake();

  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  List idle_;  // oldest idle first
  List busy_;  // in the middle of a request or reply, or being closed
  std::function<void()> wake_;
  std::condition_variable emptied_;  // notified when the last connection is let go
  std::uint64_t accepted_ = 0;        // connections entered so far
  std::size_t closing_for_room_ = 0;  // connections being closed to make room (at most one)
};

}  // namespace qh::transport
