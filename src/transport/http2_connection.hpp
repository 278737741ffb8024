// The HTTP/2 layer over one accepted socket: the engine in protocol/http2_session.hpp fed from and
// written to the socket.
#pragma once

#include <memory>
#include <string>

#include "transport/connection.hpp"

namespace qh::transport {

// Serves the connection until either side ends it, or it is closed to make room (`held`: its
// place among the held connections). `initial` holds the bytes already read while looking for
// the preface.
void serve_http2(LoopSocket socket, std::string initial, std::shared_ptr<ServeContext> ctx,
                 std::shared_ptr<HeldConnection> held);

}  // namespace qh::transport
