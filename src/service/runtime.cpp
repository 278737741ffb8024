#include "service/runtime.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

#include "os/system.hpp"
#include "transport/server.hpp"

namespace qh::service {

Runtime::Runtime(std::size_t workers) {
  workers = std::max<std::size_t>(1, workers);
  for (std::size_t i = 0; i < workers; ++i) {
    // One thread runs each loop: Asio may then keep its queues without locking for that thread.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    loops_.push_back(contexts_.back().get());
    work_.emplace_back(contexts_.back()->get_executor());
    // The loop's reactor, set up before its thread starts: an idle thread then waits in the
    // reactor, and work handed in from another thread (the run operation, the blocking pool)
    // wakes it through the reactor, not through a condition variable that the other thread would
    // still be signalling, after it let go of the loop's lock, when the runtime is destroyed.
    boost::asio::steady_timer(*contexts_.back());
  }
  // A worker that cannot be created is a fatal error: the noexcept ends the process at once.
  [&]() noexcept {
    workers_.reserve(workers);
    for (boost::asio::io_context* loop : loops_) workers_.emplace_back([loop] { loop->run(); });
  }();
}

Runtime::~Runtime() {
  // While the loops still run: the control API served on them ends, so that nothing of it (the
  // blocking pool, a verification's verdict, a connection's pending operation) is left to post to
  // a loop, or to complete on one, once the loops are gone.
  transport::end_control_api(*loops_.front());
  work_.clear();
  for (boost::asio::io_context* loop : loops_) loop->stop();
  for (auto& t : workers_) t.join();
  // Unfinished tasks hold objects of their own loop only.
  for (auto& context : contexts_) context.reset();
}

std::size_t runtime_worker_count() { return std::max<std::size_t>(1, os::logical_processor_count()); }

}  // namespace qh::service
