// The asynchronous runtime: one io_context run by a fixed set of worker threads.
#pragma once

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qh {

class Runtime {
 public:
  // Starts `workers` threads (at least one) that run the io_context until the runtime is shut down.
  explicit Runtime(std::size_t workers);
  // Shuts down: the workers are told to stop and joined; unfinished tasks are dropped.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

// One worker per logical processor, one when the system reports none.
std::size_t runtime_worker_count();

}  // namespace qh
