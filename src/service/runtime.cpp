#include "service/runtime.hpp"

#include <algorithm>

#include "os/system.hpp"

namespace qh {

Runtime::Runtime(std::size_t workers) : io_(static_cast<int>(std::max<std::size_t>(1, workers))) {
  workers = std::max<std::size_t>(1, workers);
  work_.emplace(io_.get_executor());
  // A worker that cannot be created is a fatal error: the noexcept ends the process at once.
  [&]() noexcept {
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
  }();
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
}

std::size_t runtime_worker_count() { return std::max<std::size_t>(1, os::logical_processor_count()); }

}  // namespace qh
