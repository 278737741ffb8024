// The replies whose clients have not taken them yet, and the renderings of the log ring they keep
// alive. A `logs` reply shares the ring's rendering of the moment, but once the ring changes the
// rendering is kept by its replies alone; a client that asks again and again and never reads (an
// HTTP/2 window of 0, a socket it does not read) would otherwise make the service keep one
// rendering per request. The renderings held this way, all connections together, stay within a
// fixed budget: past it, the replies held longest are cut off (their stream reset or their
// connection closed), whoever holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "protocol/output_lines.hpp"

namespace qh::protocol {

// 512 MiB. Above the largest rendering there can be (100 entries of at most 4 MiB each, about
// 400 MiB), so that a client reading even the fullest ring at its own pace is never cut off for
// that alone: only two or more renderings kept at once (the ring changed while replies waited)
// reach the budget, and then the oldest go first. Together with the ring itself and its current
// rendering (at most about 400 MiB each) the log output costs the service at most about 1.3 GiB,
// whatever clients and the program do. Renderings of ordinary programs are a few KiB: many
// thousands of them fit, so ordinary clients never meet the budget.
inline constexpr std::size_t kHeldReplyBudget = std::size_t{512} * 1024 * 1024;
static_assert(kHeldReplyBudget > 100 * (kLogEntryLimit + 1), "the budget must hold the largest rendering");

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

    // In the registry's list (oldest first), under its lock.
    Hold* prev_ = nullptr;
    Hold* next_ = nullptr;
    bool linked_ = false;
    HeldReplies* registry_ = nullptr;  // set once, by the first hold()
    const std::string* rendering_ = nullptr;
    std::weak_ptr<Owner> owner_;
    std::uint64_t key_ = 0;
  };

  explicit HeldReplies(std::size_t budget = kHeldReplyBudget) : budget_(budget) {}
  HeldReplies(const HeldReplies&) = delete;
  HeldReplies& operator=(const HeldReplies&) = delete;

  // `hold` now keeps `rendering` for a reply of `owner`'s (named `key` to it). A rendering held by
  // several replies counts once. When the renderings held pass the budget, the holds taken
  // longest ago are cut off until they are within it again (this one too, if need be), and their
  // owners are told.
  void hold(Hold& hold, const std::string& rendering, std::weak_ptr<Owner> owner, std::uint64_t key);

  // The bytes of the renderings held now, each counted once.
  std::size_t held_bytes() const;
  std::size_t budget() const { return budget_; }

 private:
  // Under the lock: takes `hold` out of the list and out of the count.
  void unlink(Hold& hold);

  const std::size_t budget_;
  mutable std::mutex mutex_;
  Hold* oldest_ = nullptr;
  Hold* newest_ = nullptr;
  // Holds per rendering, and the bytes of the renderings with at least one.
  struct Holders {
    std::size_t holds = 0;
    std::size_t bytes = 0;
  };
  std::unordered_map<const std::string*, Holders> holders_;
  std::size_t held_bytes_ = 0;
};

}  // namespace qh::protocol
