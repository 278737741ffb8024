#include "transport/watched_socket.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

namespace qh::transport {

// The sockets of one event loop that have a deadline, soonest first, and the one timer that waits
// for the soonest. Every deadline but a connection's first is "now plus the client timeout", so a
// new deadline almost always goes to the back. Everything here runs on the loop's one thread.
class DeadlineWatch : public asio::execution_context::service {
 public:
  using Clock = WatchedSocket::Clock;
  static asio::execution_context::id id;

  explicit DeadlineWatch(asio::execution_context& context) : service(context) {}

  void set(WatchedSocket::Entry& entry, Clock::time_point deadline) {
    entry.hook.unlink();
    entry.deadline = deadline;
    insert_in_order<&WatchedSocket::Entry::deadline>(list_, entry);
    wake_by(entry, deadline);
  }

  // Parks are all "now plus one delay" too.
  void park(WatchedSocket::Entry& entry, Clock::time_point when) {
    entry.park_hook.unlink();
    entry.parked = false;
    entry.park_at = when;
    insert_in_order<&WatchedSocket::Entry::park_at>(parking_, entry);
    wake_by(entry, when);
  }

 private:
  template <WatchedSocket::Hook WatchedSocket::Entry::*hook>
  using ListBy = boost::intrusive::list<WatchedSocket::Entry,
                                        boost::intrusive::member_hook<WatchedSocket::Entry, WatchedSocket::Hook, hook>,
                                        boost::intrusive::constant_time_size<false>>;
  using List = ListBy<&WatchedSocket::Entry::hook>;
  using ParkList = ListBy<&WatchedSocket::Entry::park_hook>;

  // Into a list ordered by `when`, looked for from the back, where a new time almost always goes.
  template <Clock::time_point WatchedSocket::Entry::*when, class List>
  static void insert_in_order(List& list, WatchedSocket::Entry& entry) {
    auto at = list.end();
    while (at != list.begin() && (*std::prev(at)).*when > entry.*when) --at;
    list.insert(at, entry);
  }

  void wake_by(WatchedSocket::Entry& entry, Clock::time_point when) {
    // Made with the first socket's executor: it is the loop's.
    if (!timer_) timer_.emplace(entry.socket.get_executor());
    if (!armed_ || when < armed_for_) arm(when);
  }

  Clock::time_point next_wake() const {
    auto when = Clock::time_point::max();
    if (!list_.empty()) when = list_.front().deadline;
    if (!parking_.empty()) when = std::min(when, parking_.front().park_at);
    return when;
  }

  // Setting the expiry cancels the wait in progress, whose handler then sees an error and leaves
  // the state to this one. A handler that had already been queued runs a sweep too many, no more.
  void arm(Clock::time_point when) {
    armed_ = true;
    armed_for_ = when;
    timer_->expires_at(when);
    timer_->async_wait([this](const error_code& ec) {
      if (ec) return;
      armed_ = false;
      sweep();
    });
  }

  void sweep() {
    const auto now = Clock::now();
    while (!list_.empty() && list_.front().deadline <= now) {
      WatchedSocket::Entry& entry = list_.front();
      list_.pop_front();
      WatchedSocket::end_pending(entry.socket);
    }
    while (!parking_.empty() && parking_.front().park_at <= now) {
      WatchedSocket::Entry& entry = parking_.front();
      parking_.pop_front();
      entry.parked = true;
      error_code ignored;
      entry.socket.cancel(ignored);
    }
    if (const auto when = next_wake(); when != Clock::time_point::max()) arm(when);
  }

  // The loop is going away: sockets still in the list (in frames the loop destroys next) find
  // themselves unlinked and leave this list alone.
  void shutdown() override {
    list_.clear();
    parking_.clear();
  }

  std::optional<asio::steady_timer> timer_;
  List list_;
  ParkList parking_;
  bool armed_ = false;
  Clock::time_point armed_for_;
};

asio::execution_context::id DeadlineWatch::id;

WatchedSocket::Entry::Entry(LoopSocket s)
    : socket(std::move(s)),
      watch(asio::use_service<DeadlineWatch>(asio::query(socket.get_executor(), asio::execution::context))) {}

WatchedSocket::WatchedSocket(LoopSocket socket) : entry_(std::make_unique<Entry>(std::move(socket))) {}

WatchedSocket::~WatchedSocket() {
  if (!entry_) return;
  error_code ignored;
  entry_->socket.close(ignored);
}

void WatchedSocket::expires_at(Clock::time_point deadline) { entry_->watch.set(*entry_, deadline); }

void WatchedSocket::park_at(Clock::time_point when) { entry_->watch.park(*entry_, when); }

void WatchedSocket::unpark() {
  entry_->park_hook.unlink();
  entry_->parked = false;
}

void WatchedSocket::expires_never() {
  entry_->hook.unlink();
  entry_->deadline = Clock::time_point::max();
}

}  // namespace qh::transport
