// Threads for work that may wait in the file system for as long as another account likes.
#pragma once

#include <cstddef>
#include <functional>

#include "os/handle.hpp"
#include "os/result.hpp"

namespace qh::os {

// A started thread, as far as cancel_blocked_io needs it. On Windows it owns the thread's handle,
// which stays valid after the thread has ended; on POSIX it holds nothing (the thread is
// detached, and its id may be reused once it ends).
struct StartedThread {
#ifdef _WIN32
  OwnedHandle handle;
#endif
};

// Starts `work` on a new detached thread whose stack reserves `stack_size` bytes (committed only
// as it is used). A thread that cannot be created is an error, not a fault: the caller refuses the
// one request that needed it.
Result<StartedThread> start_thread(std::size_t stack_size, std::function<void()> work);

// Sleeps the calling thread for about `ms` milliseconds through the system's own call (Sleep,
// nanosleep). On Windows the C++ library's sleeps and waits go through a threads library that gives
// each thread it did not create (Asio's pool threads) a handle and events of its own on first use,
// which it keeps for good.
void sleep_briefly(unsigned ms);

// How low a verification reads and hashes, below the threads that serve requests: one step lower
// for each verification of the same account already under way (`further`), so that an account's
// many weigh little against another account's one, which runs at the first's priority. Linux:
// nice +3 above the thread's own, one more per further verification, at most 19 (nice 3 weighs
// about 526 where nice 0 weighs 1,024, nice 19 weighs 15: each still gets the processor on a
// machine that other programs keep busy, which SCHED_IDLE would not give it). Windows:
// THREAD_PRIORITY_BELOW_NORMAL for the first, THREAD_PRIORITY_IDLE for further ones (base priority
// 1 in a process of the normal class, which Windows' boost of threads starved for seconds still
// runs).
struct HashingPriority {
  unsigned further = 0;
};

// Puts the calling thread at `priority` for the scope's life and back as it was after. A thread is
// lowered only where it takes no lock that another thread may wait for: a thread that hundreds of
// others outweigh gets the processor seldom, and a lock it held would keep every thread that
// waits for it waiting as long (the serving threads included). Raising a Linux thread back needs
// CAP_SYS_NICE (the service runs as root) or an RLIMIT_NICE that allows its niceness; where the
// system refuses, either step, the thread stays as it is: only latency is at stake.
class LoweredPriority {
 public:
  explicit LoweredPriority(HashingPriority priority);
  ~LoweredPriority();
  LoweredPriority(const LoweredPriority&) = delete;
  LoweredPriority& operator=(const LoweredPriority&) = delete;

 private:
  bool lowered_ = false;
  int before_ = 0;  // Linux: the niceness; Windows: the thread priority
};

// Whether cancel_blocked_io can cut short an open or a read that waits for the file system.
// Windows: yes (CancelSynchronousIo). Linux: no; an open or read that a FUSE daemon never answers
// waits until the daemon answers or its connection is aborted, whatever the service does.
bool blocked_io_can_be_cancelled();

// Cuts short the synchronous open or read that `thread` waits in now: it fails with
// ERROR_OPERATION_ABORTED. Nothing happens when the thread waits in none at this moment (the
// caller asks again), nor where blocked_io_can_be_cancelled() is false.
void cancel_blocked_io(const StartedThread& thread);

}  // namespace qh::os
