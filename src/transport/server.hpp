// The control API's run operation: the loopback listener and its accept loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "transport/asio.hpp"
#include "transport/build_constants.hpp"
#include "protocol/routes.hpp"

namespace qh::transport {

inline constexpr const char* kListenAddress = "127.0.0.1";
inline const unsigned short& kListenPort = build::kControlPort;  // 47890 in every real build
inline constexpr int kListenBacklog = 128;

// Test seams of the accept loop: `accepted` sees each accepted socket first (a test closes one to
// end the loop the way a local address that cannot be read does, or throws).
// A connection as the accept loop has it: on the loop that will serve it.
using AcceptedSocket = LoopSocket;

struct ServerHooks {
  std::function<void(AcceptedSocket&)> accepted;
  // The connection bound in place of the one that follows from the descriptor limit (0: that one),
  // so that a test reaches it with a few connections.
  std::size_t connection_bound = 0;
  // The budget of held replies in place of kHeldReplyBudget (0: that one), so that a test reaches
  // it with small renderings.
  std::size_t held_reply_budget = 0;
  // The client timeout in place of kClientTimeout (zero: that one), so that a test can look at
  // replies held back for as long as it needs, however slow the machine.
  std::chrono::steady_clock::duration client_timeout{};
  // Not a test seam: called once the listener is bound and listening, before the first accept, so
  // that the service host reports the service running only then. A system error code other than
  // 0 ends the run operation with it as the failure, the listener closed, nothing served. It is
  // handed a function that closes the listener (and nothing else) from any thread, waiting at most
  // a second for the loop to do it; valid until the run operation returns.
  std::function<int(std::function<void()> close_listener)> listening;
  // Runs on the slot pool after each handler, before its reply is posted back to the loop (a test
  // holds a task there while the loops are torn down).
  std::function<void()> before_reply_posted;
  // The caller of each accepted connection in place of the system's answer (stand-in accounts,
  // where every test client is one account), called on the accept loop in the order of
  // acceptance.
  std::function<std::shared_ptr<const protocol::Caller>()> caller;
};

// Why the run operation returned: the system error that ended serving, for the service manager,
// and the line for a log.
struct ServeFailure {
  int code;          // the system error code (WSAEADDRINUSE, 10048, for a port held by another program)
  std::string text;  // "error binding to 127.0.0.1:47890: error creating server listener: ..."
};

// Binds 127.0.0.1:kListenPort, tells hooks.listening, and serves on `loops` (each run by one thread of the caller's): the
// first runs the accept loop, and accepted connections go to the loops in turn. Blocks the calling
// thread until the accept loop ends; returns the failure when the listener cannot be set up or the
// loop has ended, nothing when the loops' owner ended it (end_control_api). When the loop ends by
// itself, the listener is closed, every connection is told to end (idle ones at once, others once
// their reply has gone out) and the blocking pool is drained and joined before this returns.
std::optional<ServeFailure> run_control_api(std::span<asio::io_context* const> loops, protocol::Handlers handlers,
                                            ServerHooks hooks = {});

// Ends the run operation that has served on `first_loop` (the first of its loops; nothing when
// none has), and returns once nothing of it can post to a loop any more: the accept loop has
// ended, verifications post nothing and the requests waiting for them are let go, every
// connection has been ended and let go, and the blocking pool has been drained and joined. The
// loops must still run: whoever owns them calls this before stopping them (Runtime does). Loops
// destroyed under a run operation that was not ended end the process (a broken invariant).
void end_control_api(asio::io_context& first_loop);

}  // namespace qh::transport
