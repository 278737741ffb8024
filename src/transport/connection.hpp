// What every connection task shares: the router and the pool that runs blocking handlers.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "transport/asio.hpp"
#include "transport/build_constants.hpp"
#include "transport/held_connections.hpp"
#include "protocol/routes.hpp"

namespace qh::hub {

struct ServeContext {
  Router router;
  // Runs the handlers that may block (start, stop), so that no I/O thread ever waits for a file
  // or a process.
  asio::thread_pool blocking;
  // The connections being served, at most a bound of them.
  std::shared_ptr<HeldConnections> held;

  ServeContext(Handlers handlers, std::size_t blocking_threads, std::size_t connection_bound = kConnectionBound)
      : router(std::move(handlers)), blocking(blocking_threads),
        held(std::make_shared<HeldConnections>(connection_bound)) {}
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
