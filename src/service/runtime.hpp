// The asynchronous runtime: one event loop (io_context) per worker thread. A connection lives on
// one loop for its whole life, so its handlers never need a strand and never wake another thread.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qh::service {

class Runtime {
 public:
  // Starts `workers` threads (at least one), each running a loop of its own until the runtime is
  // shut down.
  explicit Runtime(std::size_t workers);
  // Shuts down, in order: the control API served on the loops is ended while they still run
  // (transport::end_control_api), then the loops are told to stop and their threads joined;
  // unfinished tasks are dropped with their loops.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The loops, one per worker; the first also runs the accept loop.
  std::span<boost::asio::io_context* const> loops() const { return loops_; }

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::io_context*> loops_;
  std::vector<WorkGuard> work_;
  std::vector<std::thread> workers_;
};

// One worker per logical processor, one when the system reports none.
std::size_t runtime_worker_count();

}  // namespace qh::service
