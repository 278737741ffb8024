// Socket settings that the portable networking library does not offer.
#pragma once

#include <cstdint>

#include "os/result.hpp"

namespace qh::os {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// Keeps child processes from inheriting the socket, so a managed process can never hold a
// listener or a client's connection open.
Result<void> make_socket_not_inheritable(NativeSocket s);

// True where SO_REUSEADDR only permits binding over connections lingering in TIME_WAIT (POSIX).
// On Windows it would let another program bind the same port, so it stays off there.
bool reuse_address_is_safe();

// True where waiting for a socket to become readable costs no more than a read (epoll). Asio on
// Windows emulates the wait with select() on a thread of its own, so there a connection waits in
// its read instead.
bool readiness_wait_is_cheap();

}  // namespace qh::os
