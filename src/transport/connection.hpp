// What every connection task shares: the router and the pool that runs blocking handlers.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "transport/asio.hpp"
#include "transport/build_constants.hpp"
#include "protocol/routes.hpp"

namespace qh::hub {

struct ServeContext {
  Router router;
  // Runs the handlers that may block (start, stop), so that no I/O thread ever waits for a file
  // or a process.
  asio::thread_pool blocking;

  ServeContext(Handlers handlers, std::size_t blocking_threads)
      : router(std::move(handlers)), blocking(blocking_threads) {}
};

// How long a client may take to send a request head (from the connection's start or its previous
// reply), a start body, or to take a reply; and how long an HTTP/2 connection may sit idle. 30 s in
// every real build; test builds shorten it so that their slow-client cases do not wait as long.
inline constexpr std::chrono::seconds kClientTimeout{build::kClientTimeoutSeconds};

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves one accepted connection: HTTP/2 when it opens with the connection preface, else HTTP/1.x.
awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ServeContext> ctx);

}  // namespace qh::hub
