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
// Puts the calling thread below the priority of the threads that serve requests, so that hashing
// many files at once never delays ping, stop or logs, and `below` steps lower still (the
// verifications its account already runs): on Linux 3 + `below` steps of niceness above its own,
// at most nice 19 (a thread at nice 3 weighs about half of one at nice 0 when they share a
// processor, one at 19 a seventieth); on Windows THREAD_PRIORITY_BELOW_NORMAL, or
// THREAD_PRIORITY_LOWEST when `below` is not 0. Where the system refuses, the thread runs on at
// its priority: only other requests' latency is at stake.
void run_below_serving_priority(std::size_t below);

// Whether cancel_blocked_io can cut short an open or a read that waits for the file system.
// Windows: yes (CancelSynchronousIo). Linux: no; an open or read that a FUSE daemon never answers
// waits until the daemon answers or its connection is aborted, whatever the service does.
bool blocked_io_can_be_cancelled();

// Cuts short the synchronous open or read that `thread` waits in now: it fails with
// ERROR_OPERATION_ABORTED. Nothing happens when the thread waits in none at this moment (the
// caller asks again), nor where blocked_io_can_be_cancelled() is false.
void cancel_blocked_io(const StartedThread& thread);

}  // namespace qh::os
