#include "protocol/held_replies.hpp"

#include <utility>
#include <vector>

namespace qh::protocol {

void HeldReplies::Hold::release() {
  if (registry_ == nullptr) return;
  std::lock_guard lock(registry_->mutex_);
  if (linked_) registry_->unlink(*this);
}

bool HeldReplies::Hold::held() const {
  if (registry_ == nullptr) return false;
  std::lock_guard lock(registry_->mutex_);
  return linked_;
}

void HeldReplies::unlink(Hold& hold) {
  (hold.prev_ != nullptr ? hold.prev_->next_ : oldest_) = hold.next_;
  (hold.next_ != nullptr ? hold.next_->prev_ : newest_) = hold.prev_;
  hold.prev_ = hold.next_ = nullptr;
  hold.linked_ = false;
  const auto it = holders_.find(hold.rendering_);
  if (--it->second.holds == 0) {
    held_bytes_ -= it->second.bytes;
    holders_.erase(it);
  }
}

void HeldReplies::hold(Hold& hold, const std::string& rendering, std::weak_ptr<Owner> owner, std::uint64_t key) {
  struct Cut {
    std::shared_ptr<Owner> owner;
    std::uint64_t key;
  };
  std::vector<Cut> cut;
  {
    std::lock_guard lock(mutex_);
    if (hold.linked_) unlink(hold);
    hold.registry_ = this;
    hold.rendering_ = &rendering;
    hold.owner_ = std::move(owner);
    hold.key_ = key;
    hold.prev_ = newest_;
    hold.next_ = nullptr;
    (newest_ != nullptr ? newest_->next_ : oldest_) = &hold;
    newest_ = &hold;
    hold.linked_ = true;
    Holders& holders = holders_[&rendering];
    if (holders.holds++ == 0) {
      holders.bytes = rendering.capacity();
      held_bytes_ += holders.bytes;
    }
    while (held_bytes_ > budget_ && oldest_ != nullptr) {
      Hold& oldest = *oldest_;
      unlink(oldest);
      // An owner being destroyed right now lets go of its replies by itself.
      if (auto o = oldest.owner_.lock()) cut.push_back({std::move(o), oldest.key_});
    }
  }
  // Outside the lock: an owner may let go of other holds while it is told.
  for (const Cut& c : cut) c.owner->cut_reply(c.key);
}

std::size_t HeldReplies::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_bytes_;
}

}  // namespace qh::protocol
