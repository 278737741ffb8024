// A TCP socket whose reads and writes run against a deadline, in the shape of beast::tcp_stream
// (expires_after, expires_never, socket()) but cheaper per operation: setting the deadline is a
// store, and one timer per connection wakes at most once per stored deadline to look at it,
// shutting the socket down and cancelling once it has passed (which ends the pending operation
// with an error).
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "transport/asio.hpp"

namespace qh::hub {

class WatchedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using Clock = std::chrono::steady_clock;

  explicit WatchedSocket(tcp::socket socket) : state_(std::make_shared<State>(std::move(socket))) {}
  WatchedSocket(WatchedSocket&&) = default;
  WatchedSocket& operator=(WatchedSocket&&) = delete;
  // Closes the socket with its owner, not when the watch's last handler has run: a connection
  // counts among the held ones until its descriptor is closed. Its owner destroys it only once no
  // operation on it is pending.
  ~WatchedSocket() {
    if (!state_) return;
    state_->timer.cancel();
    error_code ignored;
    state_->socket.close(ignored);
  }

  executor_type get_executor() { return state_->socket.get_executor(); }
  tcp::socket& socket() { return state_->socket; }

  // Deadlines only move forward (every wait here is the same client timeout), so a timer that
  // is already set never has to be brought forward.
  void expires_after(Clock::duration wait) {
    state_->deadline = Clock::now() + wait;
    if (!state_->watching) watch(state_);
  }
  void expires_never() { state_->deadline = Clock::time_point::max(); }
  // For a socket's first deadline, handed on from the layer before (no timer is set yet).
  void expires_at(Clock::time_point deadline) {
    state_->deadline = deadline;
    if (!state_->watching) watch(state_);
  }
  Clock::time_point deadline() const { return state_->deadline; }

  // Hands the socket on (to a layer with timeouts of its own); the watch ends.
  tcp::socket release() {
    expires_never();
    state_->timer.cancel();
    return std::move(state_->socket);
  }

  // Ends the pending operation with an error (and every later one): shuts the socket down and
  // cancels. The socket is closed by its owner once that operation is over, not while it is
  // pending (see Http2Connection::close).
  void end_pending() { end_pending(*state_); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return state_->socket.async_read_some(buffers, std::forward<Token>(token));
  }
  // Completes when the socket has bytes to read (or has failed), without taking any of them.
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return state_->socket.async_wait(tcp::socket::wait_read, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return state_->socket.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  // Shared with the pending timer handler, which may run after the connection has ended.
  struct State {
    explicit State(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    bool watching = false;
  };

  static void end_pending(State& state) {
    error_code ignored;
    state.socket.shutdown(tcp::socket::shutdown_both, ignored);
    state.socket.cancel(ignored);
  }

  static void watch(const std::shared_ptr<State>& state) {
    state->watching = true;
    state->timer.expires_at(state->deadline);
    state->timer.async_wait([state](const error_code& ec) {
      state->watching = false;
      if (ec || state->deadline == Clock::time_point::max()) return;  // ended, or nothing pending
      if (state->deadline <= Clock::now()) return end_pending(*state);
      watch(state);  // the deadline moved on since the timer was set
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace qh::hub
