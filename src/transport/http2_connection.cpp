// HTTP/2 over one connection: socket bytes into the session, session bytes out to the socket,
// blocking handlers off the loop (blocking_handlers.hpp). Everything that touches the session runs on the
// connection's loop, which one thread runs.

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <unordered_map>
#include <utility>

#include "os/fatal.hpp"
#include "transport/http2_connection.hpp"
#include "protocol/http2_session.hpp"

namespace qh::transport {
using protocol::Http2Session;
using protocol::Reply;
using protocol::Routing;

namespace {

// Output is gathered up to this size before one socket write.
constexpr std::size_t kWriteBatch = 64 * 1024;

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(LoopSocket socket, std::shared_ptr<ServeContext> ctx, std::shared_ptr<HeldConnection> held)
      : held_(std::move(held)), socket_(std::move(socket)), ctx_(std::move(ctx)), idle_(socket_.get_executor()) {}

  void start(std::string initial) {
    held_->set_closer([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->close();
    });
    // Chosen to make room while the preface was read: nothing of what came is taken.
    if (!held_->idle()) return close();
    cutter_ = std::make_shared<ReplyCutter>(socket_.get_executor());
    cutter_->set_handler([weak = weak_from_this()](std::uint64_t key) {
      if (auto self = weak.lock(); self && !self->ended_) {
        self->session_->cut(static_cast<std::int32_t>(key));
        self->flush();
      }
    });
    session_.emplace(
        ctx_->router,
        [weak = weak_from_this()](std::int32_t id, Routing routing) {
          if (auto self = weak.lock()) self->run_blocking(id, std::move(routing));
        },
        // Called inside receive(), on the connection's loop: the connection has work now, unless
        // it was chosen to make room while it was idle, and then it serves no request.
        [this] { return held_->busy(); }, &ctx_->held_replies, cutter_);
    session_->set_caller(held_->caller());
    // A stream reset while its file is verified: the verification ends, and counts as a handler
    // at work no longer.
    session_->set_handler_abandoned([this](std::int32_t id) {
      const auto it = give_ups_.find(id);
      if (it == give_ups_.end()) return;
      const GiveUp give_up = std::move(it->second);
      give_ups_.erase(it);
      if (give_up()) --handlers_running_;
    });
    if (!session_->ok() || !session_->receive(initial.data(), initial.size())) return close();
    flush();
    watch_idle();
    asio::co_spawn(socket_.get_executor(), read_loop(shared_from_this()), EndOnException{"an HTTP/2 connection"});
  }

 private:
  static awaitable<void> read_loop(std::shared_ptr<Http2Connection> self) {
    std::array<char, 16384> buffer;
    while (!self->ended_) {
      auto [ec, n] = co_await self->socket_.async_read_some(asio::buffer(buffer), use_awaitable_tuple);
      if (ec || !self->session_->receive(buffer.data(), n)) {
        self->close();
        co_return;
      }
      self->active_at_ = std::chrono::steady_clock::now();
      self->flush();
      if (!self->session_->alive()) co_return;
    }
  }

  void run_blocking(std::int32_t id, Routing routing) {
    ++handlers_running_;
    GiveUp give_up = run_off_loop(ctx_, socket_.get_executor(), std::move(routing), [self = shared_from_this(), id](Reply reply) {
      --self->handlers_running_;
      self->give_ups_.erase(id);
      self->active_at_ = std::chrono::steady_clock::now();  // the reply gets its own timeout
      self->session_->complete(id, std::move(reply));
      self->flush();
    });
    if (give_up) give_ups_.emplace(id, std::move(give_up));
  }

  // Sends what the session has queued, in batches, one write at a time.
  void flush() {
    if (writing_ || ended_) return;
    out_.clear();
    if (!session_->produce(out_, kWriteBatch)) return close();
    if (out_.empty()) {
      if (!session_->alive()) return close();
      // Nothing to write, no handler at work, no reply the client has yet to take: the connection
      // only waits for the client's bytes, and is idle for the connection bound even with streams
      // open (a client cannot keep its place with requests it never ends). It ends here if it was
      // chosen to make room, or the accept loop has ended.
      if (handlers_running_ == 0 && !session_->serving() && !held_->idle()) close();
      return;
    }
    writing_ = true;
    write_started_at_ = std::chrono::steady_clock::now();
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->close();
      self->flush();
    });
  }

  // Ends the connection: no more reads or writes are started and the pending ones are cancelled.
  // The socket itself is closed by its destructor, once the last handler holding the connection
  // has run, never while an operation is pending on it: under Wine a pending operation's I/O is
  // done later by looking the socket up by its handle value, which by then may name the socket of
  // a newly accepted connection (whose bytes it would take, or to which it would send ours).
  void close() {
    ended_ = true;
    // Nobody waits for these replies now: the verifications end, and hold the connection no longer.
    for (auto& [id, give_up] : std::exchange(give_ups_, {})) give_up();
    error_code ignored;
    socket_.shutdown(LoopSocket::shutdown_both, ignored);
    socket_.cancel(ignored);
    idle_.cancel();
  }

  // Closes the connection once the client has been silent for the client timeout (counted from a
  // handler's reply too), as HTTP/1 does with a head, a body or a reply that does not come or is
  // not taken. Only a handler still at work keeps a silent connection open: streams whose request
  // never ends do not. A request has the client timeout from its first frame to its last, so
  // bytes trickled on a stream keep neither the stream nor the connection for longer.
  // Replies have the same time to be taken as on HTTP/1: a write that does not complete, or a
  // stream's reply that the client's flow control holds back, ends with the connection or the
  // stream once the client timeout has passed; the watch looks often enough for that.
  void watch_idle() { watch_idle(ctx_->client_timeout); }
  void watch_idle(std::chrono::steady_clock::duration wait) {
    const std::chrono::steady_clock::duration timeout = ctx_->client_timeout;
    idle_.expires_after(std::min(wait, timeout / 4));
    idle_.async_wait([self = shared_from_this(), timeout](const error_code& ec) {
      if (ec || self->ended_) return;
      const auto now = std::chrono::steady_clock::now();
      if (self->writing_ && now - self->write_started_at_ >= timeout) return self->close();
      // A silent connection is closed whole; its streams, which began no later than its last
      // read, are not reset first.
      const auto quiet = now - self->active_at_;
      if (self->handlers_running_ == 0 && quiet >= timeout) return self->close();
      self->session_->expire(now - timeout);
      self->session_->release_spare_memory();
      self->flush();
      if (self->handlers_running_ > 0) return self->watch_idle();
      self->watch_idle(timeout - quiet);
    });
  }

  // Let go after the socket is closed (declared before it).
  std::shared_ptr<HeldConnection> held_;
  std::shared_ptr<ReplyCutter> cutter_;
  LoopSocket socket_;
  std::shared_ptr<ServeContext> ctx_;
  // Requests handed off the loop whose reply has not come back yet, and what gives up on each
  // verification among them, by stream (declared before the session, whose callbacks use them).
  int handlers_running_ = 0;
  std::unordered_map<std::int32_t, GiveUp> give_ups_;
  std::optional<Http2Session> session_;
  std::string out_;
  bool writing_ = false;
  std::chrono::steady_clock::time_point write_started_at_;
  bool ended_ = false;
  asio::steady_timer idle_;
  // When the client last sent something, or a handler's reply was ready to be taken.
  std::chrono::steady_clock::time_point active_at_ = std::chrono::steady_clock::now();
};

}  // namespace

void serve_http2(LoopSocket socket, std::string initial, std::shared_ptr<ServeContext> ctx,
                 std::shared_ptr<HeldConnection> held) {
  auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(ctx), std::move(held));
  connection->start(std::move(initial));
}

}  // namespace qh::transport
