#include "transport/blocking_handlers.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>

#include "os/error.hpp"
#include "os/fatal.hpp"
#include "transport/connection.hpp"

namespace qh::transport {

using protocol::Router;
using protocol::Reply;
using protocol::Routing;
using protocol::runs_blocking;
using protocol::runs_verification;
using protocol::StartVerdict;
using protocol::text_reply;

// What a verification's thread and its request's wait on the loop share, under the lock of
// Verifications.
struct VerificationJob {
  explicit VerificationJob(std::string owner) : account(std::move(owner)) {}

  const std::string account;  // the caller's account, whose share it counts in
  // Read by the verification between reads: set once nobody waits for it.
  const std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  os::StartedThread thread;
  bool started = false;
  bool verifying = true;  // until the verification has returned: only then may its I/O be cancelled
  // Lets go of the request waiting for it, on its loop (when serving ends before the verdict).
  std::function<void()> let_go;
};

namespace {

// A verification's stack: an open, a 4 KiB read buffer, the hash state and the platform's checks
// of the file fit many times over. The sanitizers' builds grow every frame, so they reserve more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QH_SANITIZED_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QH_SANITIZED_FRAMES 1
#endif
#endif
#ifdef QH_SANITIZED_FRAMES
constexpr std::size_t kVerificationStack = 1024 * 1024;
#else
constexpr std::size_t kVerificationStack = 256 * 1024;
#endif

// Once the client timeout has passed, a verification's waiting I/O is cancelled this often until
// it returns: a cancel finds nothing when it comes between two calls, and the next call may wait.
constexpr std::chrono::milliseconds kCancelAgain{100};

std::string busy_text(std::size_t bound) {
  return "The service is already verifying as many files as it may at once (" + std::to_string(bound) +
         "), some of them on file systems that do not answer: send this start again once one of those has "
         "been answered.";
}

std::string no_thread_text(int code) {
  return "The service could not start a thread to verify the file: " + os::error_text(code);
}

// Stop and launches: on the slot pool, then back to the loop, which counts the handler as work
// until its reply is back (a loop run to completion, as in the fuzz targets, waits for it).
void run_on_slot_pool(const std::shared_ptr<ServeContext>& ctx, LoopExecutor loop, Routing routing,
                      std::function<void(Reply)> done) {
  ctx->verifications->while_open([&] {
    auto back = asio::prefer(loop, asio::execution::outstanding_work.tracked);
    asio::post(ctx->blocking, [ctx, back, routing = std::move(routing), done = std::move(done)]() mutable {
      Reply reply;
      try {
        reply = ctx->router.run(std::move(routing));
      } catch (...) {
        end_service("a handler", std::current_exception());
      }
      if (ctx->before_reply_posted) ctx->before_reply_posted();
      asio::post(back, [done = std::move(done), reply = std::move(reply)]() mutable { done(std::move(reply)); });
    });
  });
}

// A request whose file is being verified, waiting on its connection's loop: in a timer wait
// whose handler owns it, so that the loop owns it (and drops it with itself). The verification's
// thread refers to it only weakly, through the loop.
class VerificationWait : public std::enable_shared_from_this<VerificationWait> {
 public:
  VerificationWait(std::shared_ptr<ServeContext> ctx, LoopExecutor loop, std::shared_ptr<VerificationJob> job,
                   std::function<void(Reply)> done)
      : ctx_(std::move(ctx)), loop_(loop), job_(std::move(job)), done_(std::move(done)), timer_(loop) {}

  // Waits for the verdict; ends the verification once the client timeout has passed (its hashing
  // stops at the next read) and, where waiting I/O can be cancelled, cancels it again and again
  // until the verification returns.
  void wait(std::chrono::steady_clock::duration first) {
    timer_.expires_after(first);
    timer_.async_wait([self = shared_from_this()](const error_code&) {
      if (self->let_go_) return;  // with this handler, the request and its connection go
      if (self->verdict_) return self->finish();
      self->ctx_->verifications->end(*self->job_);
      if (os::blocked_io_can_be_cancelled()) return self->wait(kCancelAgain);
      // Nothing more to do but wait: the verification returns at its next read, or when the file
      // system answers the open or read it waits in.
      self->timer_.expires_at(std::chrono::steady_clock::time_point::max());
      self->timer_.async_wait([self](const error_code&) {
        if (self->verdict_) self->finish();
      });
    });
  }

  // On the loop: the verification has returned.
  void deliver(StartVerdict verdict) {
    verdict_ = std::move(verdict);
    timer_.cancel();
  }

  // On the loop: serving has ended before the verdict came. The hashing stops at its next read.
  void let_go() {
    let_go_ = true;
    job_->ended->store(true, std::memory_order_relaxed);
    timer_.cancel();
  }

  // On the loop: nobody waits for the verdict any more. True when `done` is dropped.
  bool give_up() {
    if (verdict_ || !done_) return false;
    ctx_->verifications->end(*job_);
    // Dropped after this call: what it holds may be the connection that is giving up.
    asio::post(loop_, [dropped = std::move(done_)] {});
    done_ = nullptr;
    return true;
  }

 private:
  void finish() {
    if (!done_) return;  // given up
    Routing routing = Router::after_verification(std::move(*verdict_));
    if (runs_blocking(routing)) return run_on_slot_pool(ctx_, loop_, std::move(routing), std::move(done_));
    done_(ctx_->router.run(std::move(routing)));
  }

  std::shared_ptr<ServeContext> ctx_;
  LoopExecutor loop_;
  std::shared_ptr<VerificationJob> job_;
  std::function<void(Reply)> done_;
  asio::steady_timer timer_;
  std::optional<StartVerdict> verdict_;
  bool let_go_ = false;
};

GiveUp verify_off_loop(const std::shared_ptr<ServeContext>& ctx, LoopExecutor loop, Routing routing,
                       std::function<void(Reply)> done) {
  const std::shared_ptr<Verifications> registry = ctx->verifications;
  // The caller's account decides the share: looked up now (a kernel query, or a table read).
  const std::string& account = routing.origin.caller().account_id();
  std::size_t others = 0;  // the account's verifications under way already
  const Verifications::Entry entry = registry->enter(account, &others);
  if (entry == Verifications::Entry::closed) {
    // Serving has ended: nothing is verified or launched any more, and, as for a stop that comes
    // now, nothing is answered or recorded (the start was neither served nor refused by a rule);
    // the connection ends.
    asio::post(loop, [dropped = std::move(done)] {});
    return {};
  }
  if (entry != Verifications::Entry::entered) {
    // Recorded with the text its client gets, which names the limit it met: the bound, or the
    // account's share.
    std::string text = busy_text(entry == Verifications::Entry::past_share ? registry->share() : registry->bound());
    ctx->router.refused_busy(routing.params, routing.origin, text);
    asio::post(loop, [done = std::move(done), text = std::move(text)]() mutable { done(text_reply(std::move(text))); });
    return {};
  }
  auto job = std::make_shared<VerificationJob>(account);
  auto wait = std::make_shared<VerificationWait>(ctx, loop, job, std::move(done));
  job->let_go = [loop, waiting = std::weak_ptr<VerificationWait>(wait)] {
    asio::post(loop, [waiting] {
      if (const auto w = waiting.lock()) w->let_go();
    });
  };
  routing.origin.ended = job->ended;
  routing.origin.account_verifications_before = others;
  // The thread's whole world: the verification hook, this request's parameters, the job, the
  // registry and a way back to the loop. Nothing here is the loop's or another request's.
  os::Result<os::StartedThread> thread = os::start_thread(
      kVerificationStack, [registry, job, loop, waiting = std::weak_ptr<VerificationWait>(wait),
                           verify = ctx->router.verification(), params = std::move(routing.params),
                           origin = std::move(routing.origin)]() mutable {
        StartVerdict verdict;
        try {
          verdict = verify(std::move(params), origin);
        } catch (...) {
          end_service("a verification", std::current_exception());
        }
        registry->finish(*job, [&] {
          asio::post(loop, [waiting, verdict = std::move(verdict)]() mutable {
            if (const auto w = waiting.lock()) w->deliver(std::move(verdict));
          });
        });
      });
  if (thread) {
    registry->started(*job, std::move(*thread));
  } else {
    registry->leave(account);
    asio::post(loop, [wait, text = no_thread_text(thread.error().code)]() mutable {
      wait->deliver(StartVerdict(std::move(text)));
    });
  }
  // Armed before this handler returns, so before any delivery (which is posted to this loop).
  wait->wait(ctx->client_timeout);
  return [weak = std::weak_ptr<VerificationWait>(wait)] {
    const auto w = weak.lock();
    return w && w->give_up();
  };
}

// A coroutine of internal linkage: its frame holds a lambda.
awaitable<void> await_off_loop(std::shared_ptr<ServeContext> ctx, Routing routing, Reply* reply) {
  const LoopExecutor loop = co_await asio::this_coro::executor;
  asio::use_awaitable_t<LoopExecutor> token;
  co_await asio::async_initiate<asio::use_awaitable_t<LoopExecutor>, void()>(
      [&](auto handler) {
        // Shared only because `done` is a copyable function; it is called once.
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        run_off_loop(ctx, loop, std::move(routing), [resume, reply](Reply r) {
          *reply = std::move(r);
          std::move(*resume)();
        });
      },
      token);
}

}  // namespace

void Verifications::close() {
  const std::lock_guard lock(mutex_);
  if (!open_) return;
  open_ = false;
  for (VerificationJob* job : started_) job->let_go();
}

Verifications::Entry Verifications::enter(const std::string& account, std::size_t* before) {
  const std::lock_guard lock(mutex_);
  if (!open_) return Entry::closed;
  if (running_ >= bound_) return Entry::at_bound;
  std::size_t& held = per_account_[account];
  if (held >= share_) return Entry::past_share;
  if (before != nullptr) *before = held;
  ++held;
  ++running_;
  return Entry::entered;
}

void Verifications::leave(const std::string& account) {
  const std::lock_guard lock(mutex_);
  --running_;
  if (const auto it = per_account_.find(account); it != per_account_.end() && --it->second == 0) per_account_.erase(it);
}

void Verifications::started(VerificationJob& job, os::StartedThread thread) {
  const std::lock_guard lock(mutex_);
  job.thread = std::move(thread);
  job.started = true;
  if (!open_) return job.let_go();  // closed while its thread was being started
  if (job.verifying) started_.insert(&job);  // else it has already returned
}

void Verifications::end(VerificationJob& job) {
  job.ended->store(true, std::memory_order_relaxed);
  // Under the lock, which finish() takes before the thread goes on: only the verification's own
  // I/O is ever cancelled, never what its thread does after it.
  const std::lock_guard lock(mutex_);
  if (job.started && job.verifying) os::cancel_blocked_io(job.thread);
}

void Verifications::finish(VerificationJob& job, const std::function<void()>& post) {
  const std::lock_guard lock(mutex_);
  job.verifying = false;
  --running_;
  started_.erase(&job);
  if (const auto it = per_account_.find(job.account); it != per_account_.end() && --it->second == 0) {
    per_account_.erase(it);
  }
  if (open_) post();
}

bool Verifications::while_open(const std::function<void()>& post) {
  const std::lock_guard lock(mutex_);
  if (!open_) return false;
  post();
  return true;
}

GiveUp run_off_loop(const std::shared_ptr<ServeContext>& ctx, LoopExecutor loop, Routing routing,
                    std::function<void(Reply)> done) {
  if (runs_verification(routing)) return verify_off_loop(ctx, loop, std::move(routing), std::move(done));
  run_on_slot_pool(ctx, loop, std::move(routing), std::move(done));
  return {};
}

awaitable<void> run_off_loop(std::shared_ptr<ServeContext> ctx, Routing routing, Reply* reply) {
  return await_off_loop(std::move(ctx), std::move(routing), reply);
}

}  // namespace qh::transport
