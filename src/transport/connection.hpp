// What every connection task shares: the router, the pool that runs stop and launches, and the
// verifications under way.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "transport/asio.hpp"
#include "transport/blocking_handlers.hpp"
#include "transport/build_constants.hpp"
#include "transport/held_connections.hpp"
#include "protocol/routes.hpp"

namespace qh::hub {

struct ServeContext {
  Router router;
  // The slot pool: runs stop and the launches of verified starts, which wait for a process, so
  // that no I/O thread ever does. Verifications never run here (blocking_handlers.hpp).
  asio::thread_pool blocking;
  // The connections being served, at most a bound of them.
  std::shared_ptr<HeldConnections> held;
  // The verifications under way, each on a thread of its own: at most half the connection bound.
  std::shared_ptr<Verifications> verifications;

  ServeContext(Handlers handlers, std::size_t blocking_threads, std::size_t connection_bound = kConnectionBound)
      : router(std::move(handlers)), blocking(blocking_threads),
        held(std::make_shared<HeldConnections>(connection_bound)),
        verifications(std::make_shared<Verifications>(std::max<std::size_t>(1, connection_bound / 2))) {}
};

// How long a client may take to send a request head (from the connection's start or its previous
// reply), a start body, or to take a reply; and how long an HTTP/2 connection may sit idle. 30 s in
// every real build; test builds shorten it so that their slow-client cases do not wait as long.
inline constexpr std::chrono::seconds kClientTimeout{build::kClientTimeoutSeconds};

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves one accepted connection, `held` among the held ones: HTTP/2 when it opens with the
// connection preface, else HTTP/1.x.
awaitable<void> serve_connection(LoopSocket socket, std::shared_ptr<HeldConnection> held,
                                 std::shared_ptr<ServeContext> ctx);

}  // namespace qh::hub
