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
  Account& account = *hold.account_;
  (hold.prev_ != nullptr ? hold.prev_->next_ : account.oldest) = hold.next_;
  (hold.next_ != nullptr ? hold.next_->prev_ : account.newest) = hold.prev_;
  hold.prev_ = hold.next_ = nullptr;
  hold.linked_ = false;
  hold.account_ = nullptr;
  const auto it = holders_.find(hold.rendering_);
  if (const auto mine = account.holds.find(hold.rendering_); --mine->second == 0) {
    account.bytes -= it->second.bytes;
    account.holds.erase(mine);
  }
  if (--it->second.holds == 0) {
    held_bytes_ -= it->second.bytes;
    holders_.erase(it);
  }
  if (account.oldest == nullptr) {
    // The account holds nothing now: its entry goes (found by its address among few).
    for (auto a = accounts_.begin(); a != accounts_.end(); ++a) {
      if (&a->second == &account) {
        accounts_.erase(a);
        break;
      }
    }
  }
}

void HeldReplies::hold(Hold& hold, const std::string& rendering, std::weak_ptr<Owner> owner, std::uint64_t key,
                       std::string_view account_id) {
  struct Cut {
    std::shared_ptr<Owner> owner;
    std::uint64_t key;
  };
  std::vector<Cut> cut;
  {
    std::lock_guard lock(mutex_);
    if (hold.linked_) unlink(hold);
    Account& account = accounts_[std::string(account_id)];
    hold.registry_ = this;
    hold.account_ = &account;
    hold.rendering_ = &rendering;
    hold.owner_ = std::move(owner);
    hold.key_ = key;
    hold.prev_ = account.newest;
    hold.next_ = nullptr;
    (account.newest != nullptr ? account.newest->next_ : account.oldest) = &hold;
    account.newest = &hold;
    hold.linked_ = true;
    Holders& holders = holders_[&rendering];
    if (holders.holds++ == 0) {
      holders.bytes = rendering.capacity();
      held_bytes_ += holders.bytes;
    }
    if (account.holds[&rendering]++ == 0) account.bytes += holders.bytes;
    const std::size_t budget = budget_for(rendering.capacity());
    while (held_bytes_ > budget) {
      // The account that holds most; a few accounts at most hold replies, so a walk is cheap.
      Account* most = nullptr;
      for (auto& [id, a] : accounts_) {
        if (most == nullptr || a.bytes > most->bytes) most = &a;
      }
      Hold& oldest = *most->oldest;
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

std::size_t HeldReplies::held_bytes_of(std::string_view account) const {
  std::lock_guard lock(mutex_);
  const auto it = accounts_.find(std::string(account));
  return it == accounts_.end() ? 0 : it->second.bytes;
}

}  // namespace qh::protocol
