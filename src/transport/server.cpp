#include "transport/server.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <vector>

#include "os/error.hpp"
#include "os/socket.hpp"
#include "os/system.hpp"
#include "os/fatal.hpp"
#include "transport/connection.hpp"
#include "transport/connection_caller.hpp"
#include "transport/http1_connection.hpp"
#include "transport/http2_connection.hpp"
#include "transport/watched_socket.hpp"

namespace qh::transport {
using protocol::kHeldReplyBudget;
using protocol::Handlers;

namespace {

// The slot pool's handlers (stop, launches) wait on processes, not on the CPU, and meet at the
// slot lock; verifications have threads of their own.
std::size_t blocking_thread_count() {
  return std::max<std::size_t>(4, 2 * os::logical_processor_count());
}

bool is_connection_level(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

// The accept loop's end, asked for by the loops' owner (end_control_api). On the first loop only.
struct AcceptEnd {
  bool asked = false;
  // What the accept loop waits on, while it runs.
  tcp::acceptor* acceptor = nullptr;
  asio::steady_timer* backoff = nullptr;
  asio::steady_timer* room = nullptr;

  void ask() {
    asked = true;
    error_code ignored;
    if (acceptor != nullptr) acceptor->close(ignored);
    if (backoff != nullptr) backoff->cancel();
    if (room != nullptr) room->cancel();
  }
};

// The acceptor lives in the loop's frame. Ends with the error that ended it, or when its end is
// asked for (operation_aborted).
awaitable<error_code> accept_loop(std::vector<asio::io_context*> loops,
                                  std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<ServeContext> ctx, ServerHooks hooks,
                                  std::shared_ptr<AcceptEnd> end) {
  const auto own_loop = co_await asio::this_coro::executor;
  asio::steady_timer backoff(acceptor->get_executor());
  // Waits, never expiring, until a wake-up cancels it. The wake-up is posted to this loop (which
  // one thread runs), so it cannot run between make_room() and the wait: none is lost.
  auto room = std::make_shared<asio::steady_timer>(own_loop, asio::steady_timer::time_point::max());
  // However the loop ends, the held connections keep no wake-up that refers to its loop, and its
  // end finds nothing of it to cancel.
  struct Leave {
    HeldConnections& held;
    AcceptEnd& end;
    ~Leave() {
      held.drop_wake();
      end.acceptor = nullptr;
      end.backoff = end.room = nullptr;
    }
  } leave{*ctx->held, *end};
  end->acceptor = acceptor.get();
  end->backoff = &backoff;
  end->room = room.get();
  const error_code asked = asio::error::operation_aborted;
  std::size_t next = 0;
  for (;;) {
    // Round robin over the loops. The loop's own executor type, not the acceptor's type-erased
    // one: it fits the type-erased executor's small buffer, so no handler of the connection
    // allocates for it.
    asio::io_context& loop = *loops[next];
    next = (next + 1) % loops.size();
    if (end->asked) co_return asked;
    auto [ec, socket] = co_await acceptor->async_accept(loop.get_executor(), use_awaitable_tuple);
    if (end->asked) co_return asked;
    if (ec) {
      if (is_connection_level(ec)) continue;
      backoff.expires_after(std::chrono::seconds(1));
      co_await backoff.async_wait(use_awaitable_tuple);
      continue;
    }
    if (hooks.accepted) hooks.accepted(socket);
    error_code local_ec;
    const tcp::endpoint service_end = socket.local_endpoint(local_ec);
    if (local_ec) {
      error_code ignored;
      socket.close(ignored);
      co_return local_ec;
    }
    // A second guard only: a child is handed its standard handles alone, so a failure leaks nothing.
    static_cast<void>(os::make_socket_not_inheritable(socket.native_handle()));
    socket.set_option(tcp::no_delay(true), local_ec);
    // At the bound, a held connection makes room for this one (only now that a client has come);
    // while none can, this one waits, and the clients after it wait in the listen queue.
    while (!ctx->held->make_room([room, own_loop] { asio::post(own_loop, [room] { room->cancel(); }); })) {
      co_await room->async_wait(use_awaitable_tuple);
      if (end->asked) co_return asked;
    }
    // The client's end names its caller; a connection whose client has already gone has none.
    error_code peer_ec;
    const tcp::endpoint client_end = socket.remote_endpoint(peer_ec);
    auto executor = socket.get_executor();
    std::shared_ptr<const protocol::Caller> caller = hooks.caller ? hooks.caller()
                                                     : peer_ec      ? protocol::unknown_caller()
                                                                    : connection_caller(service_end, client_end);
    auto held = ctx->held->enter(executor, std::move(caller));
    asio::co_spawn(executor, serve_connection(std::move(socket), std::move(held), ctx),
                   EndOnException{"a connection"});
  }
}

// The run operation that serves on a loop, kept by its first loop: an Asio service of that
// io_context, which the io_context shuts down before its own services (those were made first)
// when it is destroyed.
class ServedHere final : public asio::execution_context::service {
 public:
  using key_type = ServedHere;
  static inline asio::execution_context::id id;

  explicit ServedHere(asio::execution_context& context) : service(context) {}

  // The run operation serves from now on.
  void begin(std::shared_ptr<ServeContext> ctx, std::shared_ptr<AcceptEnd> end, asio::io_context& first_loop) {
    const std::lock_guard lock(mutex_);
    ctx_ = std::move(ctx);
    accept_end_ = std::move(end);
    first_loop_ = &first_loop;
    serving_ = true;
  }

  // The run operation returns: what is left to end is for end().
  void returned() {
    const std::lock_guard lock(mutex_);
    serving_ = false;
    returned_.notify_all();
  }

  void end() {
    std::unique_lock lock(mutex_);
    if (!ctx_) return;
    if (serving_) {
      asio::post(*first_loop_, [end = accept_end_] { end->ask(); });
      returned_.wait(lock, [this] { return !serving_; });
    }
    const std::shared_ptr<ServeContext> ctx = std::move(ctx_);
    accept_end_.reset();
    lock.unlock();
    // Whatever can still post to a loop goes, in order: a verification's verdict, then every
    // connection (its pending operation completes while its loop runs), then the blocking
    // pool's tasks, whose replies reach loops that still run and connections that have ended.
    ctx->verifications->close();
    ctx->held->end_all();
    ctx->blocking.join();
    ctx->held->wait_until_empty();
  }

 private:
  void shutdown() override {
    const std::lock_guard lock(mutex_);
    if (ctx_) end_service("the event loops", "a loop was destroyed under the control API, which was not ended first");
  }

  std::mutex mutex_;
  std::condition_variable returned_;
  std::shared_ptr<ServeContext> ctx_;
  std::shared_ptr<AcceptEnd> accept_end_;
  asio::io_context* first_loop_ = nullptr;
  bool serving_ = false;
};

}  // namespace

void end_control_api(asio::io_context& first_loop) {
  if (asio::has_service<ServedHere>(first_loop)) asio::use_service<ServedHere>(first_loop).end();
}

std::optional<ServeFailure> run_control_api(std::span<asio::io_context* const> loops, Handlers handlers,
                                            ServerHooks hooks) {
  asio::io_context& io = *loops.front();
  // Read after the service host has raised the descriptor limit.
  auto ctx = std::make_shared<ServeContext>(
      std::move(handlers), blocking_thread_count(),
      hooks.connection_bound > 0 ? hooks.connection_bound : connection_bound(os::descriptor_limit()),
      hooks.held_reply_budget > 0 ? hooks.held_reply_budget : kHeldReplyBudget);
  if (hooks.client_timeout > std::chrono::steady_clock::duration::zero()) ctx->client_timeout = hooks.client_timeout;

  // On the heap, handed whole to the accept loop: nothing here refers to the io_context once the
  // loop has it.
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  error_code ec;
  auto failure = [](const error_code& e) -> std::optional<ServeFailure> {
    return ServeFailure{e.value(),
                        "error binding to " + std::string(kListenAddress) + ":" +
                            std::to_string(kListenPort) +
                            ": error creating server listener: " + os::error_text(e.value())};
  };
  acceptor->open(tcp::v4(), ec);
  if (ec) return failure(ec);
  if (const auto marked = os::make_socket_not_inheritable(acceptor->native_handle()); !marked) {
    return failure(error_code(marked.error().code, boost::system::system_category()));
  }
  if (os::reuse_address_is_safe()) {
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return failure(ec);
  }
  acceptor->non_blocking(true, ec);
  if (ec) return failure(ec);
  acceptor->bind(tcp::endpoint(asio::ip::make_address_v4(kListenAddress), kListenPort), ec);
  if (ec) return failure(ec);
  acceptor->listen(kListenBacklog, ec);
  if (ec) return failure(ec);
  if (hooks.listening) {
    // Closed on the loop that owns it, never under a pending accept from another thread.
    auto close_listener = [weak = std::weak_ptr<tcp::acceptor>(acceptor), executor = io.get_executor()] {
      auto closed = std::make_shared<std::promise<void>>();
      std::future<void> done = closed->get_future();
      asio::post(executor, [weak, closed] {
        if (const auto listener = weak.lock()) {
          error_code ignored;
          listener->close(ignored);
        }
        closed->set_value();
      });
      done.wait_for(std::chrono::seconds(1));
    };
    if (const int code = hooks.listening(std::move(close_listener)); code != 0) {
      return ServeFailure{code, "the service manager was not told that the service runs: " + os::error_text(code)};
    }
  }

  ctx->before_reply_posted = std::move(hooks.before_reply_posted);
  auto end = std::make_shared<AcceptEnd>();
  ServedHere& here = asio::use_service<ServedHere>(io);
  here.begin(ctx, end, io);
  std::promise<error_code> ended;
  std::future<error_code> done = ended.get_future();
  asio::co_spawn(io,
                 accept_loop(std::vector<asio::io_context*>(loops.begin(), loops.end()), std::move(acceptor), ctx,
                             std::move(hooks), end),
                 [ended = std::move(ended)](const std::exception_ptr& error, error_code why) mutable {
                   if (error) end_service("the accept loop", error);
                   ended.set_value(why);
                 });
  const error_code why = done.get();
  if (end->asked) {  // read after the loop's end, which the future orders before
    here.returned();
    return std::nullopt;  // the owner's end_control_api ends the rest
  }
  // The loop has ended by itself (its listener with it). In order: the connections are told to
  // end (idle ones at once; one in the middle of a request once its reply has gone out), then the
  // blocking pool runs out of work and its threads end before this returns: a handler at work
  // finishes and its reply goes out while the loops still run. Verifications may wait on for
  // ever: from now on they post nothing and hand nothing to the pool. What is still open then
  // ends when the loops' owner ends the run operation.
  ctx->held->close_all();
  ctx->verifications->close();
  ctx->blocking.join();
  here.returned();
  return ServeFailure{why.value(),
                      "the accept loop has ended: the local address of an accepted "
                      "connection cannot be read: " + os::error_text(why.value())};
}

awaitable<void> serve_connection(LoopSocket socket, std::shared_ptr<HeldConnection> held,
                                 std::shared_ptr<ServeContext> ctx) {
  // Read what the client sends first; the HTTP/2 preface decides the protocol. Whatever was read
  // goes to the chosen protocol layer unchanged. Until then the connection is idle.
  WatchedSocket stream(std::move(socket));
  held->set_closer([&stream] { stream.end_pending(); });
  // Chosen to make room before this task began (and before it had a closer to be closed by).
  if (!held->idle()) {
    held->set_closer({});
    co_return;
  }
  stream.expires_after(ctx->client_timeout);
  std::string initial(4096, '\0');
  std::size_t have = 0;
  bool http2 = false;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(
        asio::buffer(initial.data() + have, initial.size() - have), use_awaitable_tuple);
    if (ec) {  // closed, failed, silent for too long before saying anything, or closed to make room
      held->set_closer({});
      co_return;
    }
    have += n;
    const std::string_view got(initial.data(), have);
    const std::size_t common = std::min(got.size(), kHttp2Preface.size());
    if (got.substr(0, common) != kHttp2Preface.substr(0, common)) break;  // not HTTP/2
    if (have >= kHttp2Preface.size()) {
      http2 = true;
      break;
    }
  }
  initial.resize(have);
  const auto first_head_deadline = stream.deadline();
  held->set_closer({});  // the chosen layer sets its own
  LoopSocket chosen = stream.release();
  if (http2) {
    serve_http2(std::move(chosen), std::move(initial), std::move(ctx), std::move(held));
  } else {
    // A task of its own, so that this frame does not stay with the connection for its whole life.
    auto executor = chosen.get_executor();
    asio::co_spawn(executor,
                   serve_http1(std::move(chosen), std::move(initial), std::move(ctx), std::move(held),
                               first_head_deadline),
                   EndOnException{"a connection"});
  }
}

}  // namespace qh::transport
