// The HTTP/1.x layer over one byte stream: the types in transport/http1_stream.hpp.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "transport/connection.hpp"
#include "transport/http1_stream.hpp"

namespace qh::transport {

// Serves requests until the client closes, fails, stays silent too long, a reply closes the
// connection or it is closed to make room (`held`: its place among the held connections).
// `initial` holds the bytes already read while looking for the HTTP/2 preface, and the first
// request head is due by `first_head_deadline`, counted from the connection's start.
awaitable<void> serve_http1(Http1Stream stream, std::string initial, std::shared_ptr<ServeContext> ctx,
                            std::shared_ptr<HeldConnection> held,
                            std::chrono::steady_clock::time_point first_head_deadline);

}  // namespace qh::transport
