// The HTTP/1.x layer over one byte stream. The service runs it over a TCP socket; the fuzz build
// compiles the same source over Beast's in-memory test stream (QH_HTTP1_OVER_TEST_STREAM).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/hub/connection.hpp"

#ifdef QH_HTTP1_OVER_TEST_STREAM
#include <boost/beast/_experimental/test/stream.hpp>
#else
#include "service/hub/watched_socket.hpp"
#endif

namespace qh::hub {

#ifdef QH_HTTP1_OVER_TEST_STREAM
using Http1Stream = boost::beast::test::stream;

// Takes the calls the layer makes on a TCP stream with timeouts; the in-memory stream has no
// clock, so the timeouts do nothing.
class Http1TimedStream : public Http1Stream {
 public:
  explicit Http1TimedStream(Http1Stream stream) : Http1Stream(std::move(stream)) {}
  void expires_after(std::chrono::steady_clock::duration) {}
  void expires_never() {}
  void expires_at(std::chrono::steady_clock::time_point) {}
  Http1TimedStream& socket() { return *this; }
  void shutdown(tcp::socket::shutdown_type, error_code&) {}
  void close(error_code&) { Http1Stream::close(); }
};
#else
using Http1Stream = tcp::socket;
using Http1TimedStream = WatchedSocket;
#endif

// Serves requests until the client closes, fails, stays silent too long or a reply closes the
// connection. `initial` holds the bytes already read while looking for the HTTP/2 preface, and
// the first request head is due by `first_head_deadline`, counted from the connection's start.
awaitable<void> serve_http1(Http1Stream stream, std::string initial, std::shared_ptr<ServeContext> ctx,
                            std::chrono::steady_clock::time_point first_head_deadline);

}  // namespace qh::hub
