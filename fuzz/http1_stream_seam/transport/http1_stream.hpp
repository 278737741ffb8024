// The fuzz build's stream for the HTTP/1 layer: Beast's in-memory test stream, found ahead of
// src/transport/http1_stream.hpp on this target's include path.
#pragma once

#include <boost/beast/_experimental/test/stream.hpp>

#include <chrono>

#include "transport/asio.hpp"

namespace qh::transport {

// On the event loop's own executor, as the service's sockets are (LoopSocket).
using Http1Stream = boost::beast::test::basic_stream<LoopExecutor>;

// Whether common heads are read by the lean parse: the fuzz target serves each input both ways.
inline bool kLeanHeadParse = true;

// Takes the calls the layer makes on a TCP stream with timeouts; the in-memory stream has no
// clock, so the timeouts do nothing.
class Http1TimedStream : public Http1Stream {
 public:
  explicit Http1TimedStream(Http1Stream stream) : Http1Stream(std::move(stream)) {}
  void expires_after(std::chrono::steady_clock::duration) {}
  void expires_never() {}
  void expires_at(std::chrono::steady_clock::time_point) {}
  // Nothing waits long enough here to be parked.
  void park_at(std::chrono::steady_clock::time_point) {}
  void unpark() {}
  bool parked() const { return false; }
  Http1TimedStream& socket() { return *this; }
  // Writes straight away never wait here: each takes what the stream's write size allows.
  void non_blocking(bool, error_code& ec) { ec = {}; }
  void shutdown(tcp::socket::shutdown_type, error_code&) {}
  void close(error_code&) { Http1Stream::close(); }
  void end_pending() { Http1Stream::close(); }
  // Its input never ends while a handler runs: the in-memory stream's handlers are at once.
  bool input_ended() { return false; }
  void cancel_pending() {}
  // The in-memory stream has its bytes at hand, or none will come: there is nothing to wait for.
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [](auto handler, auto executor) {
          asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(error_code{}); });
        },
        token, get_executor());
  }
};

}  // namespace qh::transport
