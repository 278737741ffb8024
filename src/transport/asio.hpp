// The parts of Boost.Asio the control API uses, and the names it uses them by.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qh::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// A connection's socket, bound to the event loop (the io_context) it was accepted onto: its
// operations copy a plain pointer-sized executor instead of a type-erased one.
using LoopSocket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using error_code = boost::system::error_code;
// The coroutines of a connection run on its event loop, and are typed so: the executor they
// carry from one operation to the next is a plain pointer, not a type-erased one.
using LoopExecutor = asio::io_context::executor_type;
template <class T>
using awaitable = asio::awaitable<T, LoopExecutor>;
inline constexpr asio::use_awaitable_t<LoopExecutor> use_awaitable_here{};
inline constexpr auto use_awaitable_tuple = asio::as_tuple(use_awaitable_here);

}  // namespace qh::transport
