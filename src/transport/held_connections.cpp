#include "transport/held_connections.hpp"

#include <utility>
#include <vector>

namespace qh::transport {

std::size_t connection_bound(std::size_t descriptor_limit) {
  if (descriptor_limit <= kDescriptorHeadroom) return 1;
  return std::min(kConnectionBound, descriptor_limit - kDescriptorHeadroom);
}

HeldConnection::HeldConnection(std::shared_ptr<HeldConnections> registry, asio::any_io_executor loop)
    : registry_(std::move(registry)), loop_(std::move(loop)) {}

HeldConnection::~HeldConnection() {
  std::function<void()> wake;
  {
    std::lock_guard lock(registry_->mutex_);
    hook_.unlink();
    if (--registry_->count_ == 0) registry_->emptied_.notify_all();
    wake = registry_->take_wake();
  }
  if (wake) wake();
}

bool HeldConnection::idle() {
  if (idle_) return !closing_.load(std::memory_order_acquire);
  std::function<void()> wake;
  {
    std::lock_guard lock(registry_->mutex_);
    if (closing_.load(std::memory_order_relaxed)) return false;
    hook_.unlink();
    registry_->idle_.push_back(*this);
    idle_ = true;
    wake = registry_->take_wake();  // the accept loop may take this one now
  }
  if (wake) wake();
  return true;
}

bool HeldConnection::busy() {
  if (!idle_) return true;  // another HTTP/2 stream: the connection ends after its replies
  std::lock_guard lock(registry_->mutex_);
  if (closing_.load(std::memory_order_relaxed)) return false;
  hook_.unlink();
  registry_->busy_.push_back(*this);
  idle_ = false;
  return true;
}

void HeldConnection::close_soon() {
  asio::post(loop_, [self = shared_from_this()] {
    if (self->closer_) self->closer_();
  });
}

std::size_t HeldConnections::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::function<void()> HeldConnections::take_wake() { return std::exchange(wake_, nullptr); }

bool HeldConnections::make_room(std::function<void()> wake) {
  std::shared_ptr<HeldConnection> chosen;
  {
    std::lock_guard lock(mutex_);
    if (count_ < bound_) return true;
    if (!idle_.empty()) {
      HeldConnection& oldest = idle_.front();
      oldest.hook_.unlink();
      busy_.push_back(oldest);
      oldest.closing_.store(true, std::memory_order_release);
      // Empty when its last owner is letting it go right now: its destructor waits for this lock
      // and then makes room by itself.
      chosen = oldest.weak_from_this().lock();
    }
    wake_ = std::move(wake);
  }
  if (chosen) chosen->close_soon();
  return false;
}

void HeldConnections::drop_wake() {
  std::function<void()> dropped;
  std::lock_guard lock(mutex_);
  dropped = take_wake();  // destroyed after the lock is released
}

std::shared_ptr<HeldConnection> HeldConnections::enter(asio::any_io_executor loop) {
  auto held = std::make_shared<HeldConnection>(shared_from_this(), std::move(loop));
  std::lock_guard lock(mutex_);
  ++count_;
  idle_.push_back(*held);
  return held;
}

void HeldConnections::close_all() {
  std::function<void()> dropped;
  std::vector<std::shared_ptr<HeldConnection>> idle;
  {
    std::lock_guard lock(mutex_);
    dropped = take_wake();
    for (HeldConnection& c : busy_) c.closing_.store(true, std::memory_order_release);
    while (!idle_.empty()) {
      HeldConnection& c = idle_.front();
      c.hook_.unlink();
      busy_.push_back(c);
      c.closing_.store(true, std::memory_order_release);
      if (auto owned = c.weak_from_this().lock()) idle.push_back(std::move(owned));
    }
  }
  for (const auto& c : idle) c->close_soon();
}

void HeldConnections::end_all() {
  std::function<void()> dropped;
  std::vector<std::shared_ptr<HeldConnection>> all;
  {
    std::lock_guard lock(mutex_);
    dropped = take_wake();
    while (!idle_.empty()) {
      HeldConnection& c = idle_.front();
      c.hook_.unlink();
      busy_.push_back(c);
    }
    for (HeldConnection& c : busy_) {
      c.closing_.store(true, std::memory_order_release);
      // Empty when its last owner is letting it go right now.
      if (auto owned = c.weak_from_this().lock()) all.push_back(std::move(owned));
    }
  }
  // A connection between two layers has no closer for a moment: the next layer asks idle() or
  // busy() before it serves anything, and ends.
  for (const auto& c : all) c->close_soon();
}

void HeldConnections::wait_until_empty() {
  std::unique_lock lock(mutex_);
  emptied_.wait(lock, [this] { return count_ == 0; });
}

}  // namespace qh::transport
