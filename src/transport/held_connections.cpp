#include "transport/held_connections.hpp"

#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qh::transport {

std::size_t connection_bound(std::size_t descriptor_limit) {
  if (descriptor_limit <= kDescriptorHeadroom) return 1;
  return std::min(kConnectionBound, descriptor_limit - kDescriptorHeadroom);
}

HeldConnection::HeldConnection(std::shared_ptr<HeldConnections> registry, asio::any_io_executor loop,
                               std::shared_ptr<const protocol::Caller> caller)
    : registry_(std::move(registry)), loop_(std::move(loop)), caller_(std::move(caller)) {}

HeldConnection::~HeldConnection() {
  std::function<void()> wake;
  {
    std::lock_guard lock(registry_->mutex_);
    hook_.unlink();
    if (closing_for_room_) --registry_->closing_for_room_;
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
  std::vector<std::shared_ptr<const protocol::Caller>> callers;
  {
    std::lock_guard lock(mutex_);
    if (count_ < bound_) return true;
    if (closing_for_room_ > 0) {  // one close at a time: wait for it
      wake_ = std::move(wake);
      return false;
    }
    callers.reserve(count_);
    for (const List* list : {&idle_, &busy_}) {
      for (const HeldConnection& c : *list) {
        if (!c.closing_.load(std::memory_order_relaxed)) callers.push_back(c.caller_);
      }
    }
  }
  // The accounts, each looked up once per connection (a kernel query or a table read), outside
  // the lock so that no connection waits for them to change state.
  for (const auto& caller : callers) static_cast<void>(caller->account_id());
  callers.clear();
  std::shared_ptr<HeldConnection> chosen;
  {
    std::lock_guard lock(mutex_);
    if (count_ < bound_) return true;
    if (closing_for_room_ == 0) {
      // Per account: its places, its longest idle connection (the idle list is oldest first) and
      // its longest-held one.
      struct Places {
        std::size_t count = 0;
        HeldConnection* idle = nullptr;
        HeldConnection* longest = nullptr;
      };
      std::unordered_map<std::string_view, Places> accounts;
      for (List* list : {&idle_, &busy_}) {
        for (HeldConnection& c : *list) {
          if (c.closing_.load(std::memory_order_relaxed)) continue;
          Places& p = accounts[c.caller_->account_id()];
          ++p.count;
          if (list == &idle_ && p.idle == nullptr) p.idle = &c;
          if (p.longest == nullptr || c.accepted_ < p.longest->accepted_) p.longest = &c;
        }
      }
      const Places* most = nullptr;
      for (const auto& [id, p] : accounts) {
        if (most == nullptr || p.count > most->count ||
            (p.count == most->count && p.longest->accepted_ < most->longest->accepted_)) {
          most = &p;
        }
      }
      if (most != nullptr) {
        HeldConnection& victim = most->idle != nullptr ? *most->idle : *most->longest;
        victim.hook_.unlink();
        busy_.push_back(victim);
        victim.closing_.store(true, std::memory_order_release);
        victim.closing_for_room_ = true;
        ++closing_for_room_;
        // Empty when its last owner is letting it go right now: its destructor waits for this
        // lock and then makes room by itself.
        chosen = victim.weak_from_this().lock();
      }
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

std::shared_ptr<HeldConnection> HeldConnections::enter(asio::any_io_executor loop,
                                                       std::shared_ptr<const protocol::Caller> caller) {
  auto held = std::make_shared<HeldConnection>(shared_from_this(), std::move(loop), std::move(caller));
  std::lock_guard lock(mutex_);
  held->accepted_ = ++accepted_;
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
