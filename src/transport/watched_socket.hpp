// A TCP socket whose reads and writes run against a deadline, in the shape of beast::tcp_stream
// (expires_after, expires_never, socket()) but cheaper per connection and per operation: setting
// the deadline is a store and a move within a list, and no connection has a timer of its own. The
// sockets of one event loop wait in one list ordered by deadline, watched by one timer of that
// loop; a socket whose deadline passes is shut down and cancelled (which ends its pending
// operation with an error).
#pragma once

#include <boost/intrusive/list.hpp>

#include <chrono>
#include <memory>
#include <utility>

#include "transport/asio.hpp"

namespace qh::transport {

class DeadlineWatch;

class WatchedSocket {
 public:
  using executor_type = LoopSocket::executor_type;
  using Clock = std::chrono::steady_clock;

  explicit WatchedSocket(LoopSocket socket);
  WatchedSocket(WatchedSocket&&) = default;
  WatchedSocket& operator=(WatchedSocket&&) = delete;
  // Closes the socket with its owner: a connection counts among the held ones until its
  // descriptor is closed. Its owner destroys it only once no operation on it is pending.
  ~WatchedSocket();

  executor_type get_executor() { return entry_->socket.get_executor(); }
  LoopSocket& socket() { return entry_->socket; }

  void expires_after(Clock::duration wait) { expires_at(Clock::now() + wait); }
  void expires_at(Clock::time_point deadline);
  void expires_never();
  Clock::time_point deadline() const { return entry_->deadline; }

  // For a wait that may last (an idle connection waiting for its next request): at `when`, the
  // pending operation is cancelled (the socket is not shut down) and parked() says so, so that its
  // owner may wait on in a cheaper form. unpark() ends this, as the wait completes.
  void park_at(Clock::time_point when);
  void unpark();
  bool parked() const { return entry_->parked; }

  // Hands the socket on (to a layer with timeouts of its own); the watch ends.
  LoopSocket release() {
    expires_never();
    return std::move(entry_->socket);
  }

  // Ends the pending operation with an error (and every later one): shuts the socket down and
  // cancels. The socket is closed by its owner once that operation is over, not while it is
  // pending (see Http2Connection::close).
  void end_pending() { end_pending(entry_->socket); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return entry_->socket.async_read_some(buffers, std::forward<Token>(token));
  }
  // Completes when the socket has bytes to read (or has failed), without taking any of them.
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return entry_->socket.async_wait(LoopSocket::wait_read, std::forward<Token>(token));
  }
  // After a readable wait: true when the client's input has ended (it closed the connection or its
  // sending side) or failed, false when bytes wait. Takes none of them.
  bool input_ended() {
    unsigned char byte;
    error_code ec;
    entry_->socket.receive(asio::buffer(&byte, 1), LoopSocket::message_peek, ec);
    return ec && ec != asio::error::would_block && ec != asio::error::try_again;
  }
  // Cancels the pending operation, leaving the socket as it is.
  void cancel_pending() {
    error_code ignored;
    entry_->socket.cancel(ignored);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return entry_->socket.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  friend class DeadlineWatch;
  using Hook = boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

  // On the heap, so that its place in the loop's list stays put when the socket is moved.
  struct Entry {
    explicit Entry(LoopSocket s);
    LoopSocket socket;
    DeadlineWatch& watch;
    Clock::time_point deadline = Clock::time_point::max();
    Hook hook;  // in the watch's list while a deadline is set
    Clock::time_point park_at;
    bool parked = false;
    Hook park_hook;  // in the watch's park list from park_at() to unpark() or the park
  };

  static void end_pending(LoopSocket& socket) {
    error_code ignored;
    socket.shutdown(LoopSocket::shutdown_both, ignored);
    socket.cancel(ignored);
  }

  std::unique_ptr<Entry> entry_;
};

}  // namespace qh::transport
