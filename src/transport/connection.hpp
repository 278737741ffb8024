// What every connection task shares: the router, the pool that runs stop and launches, the
// verifications under way, the held connections and the budget of held replies.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "transport/asio.hpp"
#include "transport/blocking_handlers.hpp"
#include "transport/build_constants.hpp"
#include "transport/held_connections.hpp"
#include "protocol/held_replies.hpp"
#include "protocol/routes.hpp"

namespace qh::transport {

// How long a client may take to send a request head (from the connection's start or its previous
// reply), a start body, or to take a reply; and how long an HTTP/2 connection may sit idle. 30 s in
// every real build; test builds shorten it so that their slow-client cases do not wait as long.
inline constexpr std::chrono::seconds kClientTimeout{build::kClientTimeoutSeconds};

struct ServeContext {
  protocol::Router router;
  // The slot pool: runs stop and the launches of verified starts, which wait for a process, so
  // that no I/O thread ever does. Verifications never run here (blocking_handlers.hpp).
  asio::thread_pool blocking;
  // The connections being served, at most a bound of them.
  std::shared_ptr<HeldConnections> held;
  // The verifications under way, each on a thread of its own: at most half the connection bound.
  std::shared_ptr<Verifications> verifications;
  // The log renderings kept by replies that their clients have not taken yet, all connections
  // together, within a budget.
  protocol::HeldReplies held_replies;
  // kClientTimeout, unless a test's hooks gave another.
  std::chrono::steady_clock::duration client_timeout;
  // A test seam: runs on the slot pool after each handler, before its reply is posted back.
  std::function<void()> before_reply_posted;

  ServeContext(protocol::Handlers handlers, std::size_t blocking_threads, std::size_t connection_bound = kConnectionBound,
               std::size_t held_reply_budget = protocol::kHeldReplyBudget)
      : router(std::move(handlers)), blocking(blocking_threads),
        held(std::make_shared<HeldConnections>(connection_bound)),
        verifications(std::make_shared<Verifications>(std::max<std::size_t>(1, connection_bound / 2))),
        held_replies(held_reply_budget), client_timeout(kClientTimeout) {}
};

// Hands a cut-off reply's key to its connection on the connection's loop. Its own small object,
// so that the budget of held replies never keeps a connection alive, nor lets one go on another
// thread.
class ReplyCutter final : public protocol::HeldReplies::Owner, public std::enable_shared_from_this<ReplyCutter> {
 public:
  explicit ReplyCutter(asio::any_io_executor loop) : loop_(std::move(loop)) {}

  // On the loop: what the connection does with a cut-off reply's key. Cleared (an empty
  // function) before the connection is let go.
  void set_handler(std::function<void(std::uint64_t)> handler) { handler_ = std::move(handler); }

  void cut_reply(std::uint64_t key) override {
    asio::post(loop_, [self = shared_from_this(), key] {
      if (self->handler_) self->handler_(key);
    });
  }

 private:
  asio::any_io_executor loop_;
  std::function<void(std::uint64_t)> handler_;  // on the loop only
};

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves one accepted connection, `held` among the held ones: HTTP/2 when it opens with the
// connection preface, else HTTP/1.x.
awaitable<void> serve_connection(LoopSocket socket, std::shared_ptr<HeldConnection> held,
                                 std::shared_ptr<ServeContext> ctx);

}  // namespace qh::transport
