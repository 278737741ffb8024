// The streams the HTTP/1 layer runs over: an accepted TCP socket, and the same socket with the
// deadlines of slow clients. The fuzz build compiles the layer over an in-memory stream instead,
// by putting a header of this name ahead of this one on its include path
// (fuzz/http1_stream_seam/transport/http1_stream.hpp). The layer is not a coroutine template over
// its stream type: GCC 12 miscompiled it in that form.
#pragma once

#include "transport/asio.hpp"
#include "transport/watched_socket.hpp"

namespace qh::transport {

using Http1Stream = LoopSocket;
using Http1TimedStream = WatchedSocket;

// Whether common heads are read by the lean parse (protocol/http1_head.hpp) rather than Beast's.
// Always so in the service; the fuzz build turns it off and on to compare the layer's replies.
inline constexpr bool kLeanHeadParse = true;

}  // namespace qh::transport
