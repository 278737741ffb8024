// The replies whose clients have not taken them yet, and the renderings of the log ring they keep
// alive. A `logs` reply shares the ring's rendering of the moment, but once the ring changes the
// rendering is kept by its replies alone; a client that asks again and again and never reads (an
// HTTP/2 window of 0, a socket it does not read) would otherwise make the service keep one
// rendering per request. The renderings held this way, all connections together, stay within a
// budget that follows the ring (a few renderings of it as it is now): past it, the account that
// holds most loses its replies held longest (their stream reset or their connection closed).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/caller_identity.hpp"
#include "protocol/output_lines.hpp"

namespace qh::protocol {

// The ceiling of the budget: 512 MiB. Above the largest rendering there can be (100 entries of at
// most 4 MiB each, about 400 MiB), so that a client reading even the fullest ring at its own pace
// is never cut off for that alone: only two or more renderings kept at once (the ring changed
// while replies waited) reach the budget. Together with the ring itself and its current rendering
// (at most about 400 MiB each) the log output costs the service at most about 1.3 GiB, whatever
// clients and the program do.
inline constexpr std::size_t kHeldReplyBudget = std::size_t{512} * 1024 * 1024;
static_assert(kHeldReplyBudget > 100 * (kLogEntryLimit + 1), "the budget must hold the largest rendering");
// Below the ceiling the budget is this many renderings of the ring as it is now (the size of the
// rendering held last): a reader of the current rendering and a few of the ones before it (the
// ring changed while they were read) are kept, but a small ring that changes all the time costs a
// few times its size, not hundreds of renderings of it.
inline constexpr std::size_t kHeldRenderings = 4;
// ... and never less than 8 MiB: renderings of ordinary programs are a few KiB, so thousands of
// them fit and ordinary clients never meet the budget.
inline constexpr std::size_t kHeldReplyFloor = std::size_t{8} * 1024 * 1024;

class HeldReplies {
 public:
  // What a connection's replies are held for: told, from any thread and with no lock held, that
  // the reply held under `key` was cut off, it has the connection end that reply on its own
  // thread if it still sends it. The registry may keep it alive for that moment, and let it go
  // on any thread: it must not be the connection itself.
  class Owner {
   public:
    virtual void cut_reply(std::uint64_t key) = 0;

   protected:
    ~Owner() = default;
  };

  struct Account;

  // One reply's hold on its rendering. Stays put from hold() until it is let go (its destructor
  // lets go too), and is let go before the reply is, so the rendering it counts is alive.
  class Hold {
   public:
    Hold() = default;
    ~Hold() { release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Let go (the reply was taken or ended otherwise). Nothing when it was not held.
    void release();
    // Still held: false after release() and once it has been cut off.
    bool held() const;

   private:
    friend class HeldReplies;

    // In its account's list (oldest first), under the registry's lock.
    Hold* prev_ = nullptr;
    Hold* next_ = nullptr;
    bool linked_ = false;
    HeldReplies* registry_ = nullptr;  // set once, by the first hold()
    Account* account_ = nullptr;
    const std::string* rendering_ = nullptr;
    std::weak_ptr<Owner> owner_;
    std::uint64_t key_ = 0;
  };

  // The renderings one account's replies hold, each counted once for it, oldest hold first.
  struct Account {
    Hold* oldest = nullptr;
    Hold* newest = nullptr;
    std::unordered_map<const std::string*, std::size_t> holds;  // per rendering
    std::size_t bytes = 0;
  };

  // `ceiling` is kHeldReplyBudget in the service; `floor` is capped by it.
  explicit HeldReplies(std::size_t ceiling = kHeldReplyBudget, std::size_t floor = kHeldReplyFloor)
      : ceiling_(ceiling), floor_(std::min(floor, ceiling)) {}
  HeldReplies(const HeldReplies&) = delete;
  HeldReplies& operator=(const HeldReplies&) = delete;

  // The budget while the ring's rendering has `rendering_bytes`.
  std::size_t budget_for(std::size_t rendering_bytes) const {
    return std::min(ceiling_, std::max(floor_, kHeldRenderings * rendering_bytes));
  }

  // `hold` now keeps `rendering` for a reply of `owner`'s (named `key` to it), asked for by
  // `account`. A rendering held by several replies counts once. When the renderings held pass the
  // budget (which follows this rendering's size), the account that holds most loses its holds
  // taken longest ago until they are within it again (this one too, if need be), and their
  // owners are told.
  void hold(Hold& hold, const std::string& rendering, std::weak_ptr<Owner> owner, std::uint64_t key,
            std::string_view account = kUnknownAccount);

  // The bytes of the renderings held now, each counted once.
  std::size_t held_bytes() const;
  // What one account's holds keep, each of its renderings counted once.
  std::size_t held_bytes_of(std::string_view account) const;
  std::size_t ceiling() const { return ceiling_; }

 private:
  // Under the lock: takes `hold` out of its account's list and out of the counts.
  void unlink(Hold& hold);

  const std::size_t ceiling_;
  const std::size_t floor_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Account> accounts_;  // only accounts that hold a reply
  // Holds per rendering, and the bytes of the renderings with at least one.
  struct Holders {
    std::size_t holds = 0;
    std::size_t bytes = 0;
  };
  std::unordered_map<const std::string*, Holders> holders_;
  std::size_t held_bytes_ = 0;
};

}  // namespace qh::protocol
