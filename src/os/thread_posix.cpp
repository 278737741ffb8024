#include <limits.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <ctime>
#include <memory>

#include "os/thread.hpp"

namespace qh::os {

namespace {

void* run_work(void* arg) {
  const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(arg));
  (*work)();
  return nullptr;
}

}  // namespace

Result<StartedThread> start_thread(std::size_t stack_size, std::function<void()> work) {
  pthread_attr_t attr;
  if (const int error = ::pthread_attr_init(&attr); error != 0) return Error{error};
  const struct AttrDestroy {
    pthread_attr_t* attr;
    ~AttrDestroy() { ::pthread_attr_destroy(attr); }
  } destroy{&attr};
  int error = ::pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN));
  if (error == 0) error = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (error != 0) return Error{error};
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  pthread_t thread;
  error = ::pthread_create(&thread, &attr, &run_work, owned.get());
  if (error != 0) return Error{error};
  static_cast<void>(owned.release());  // the thread owns it now
  return StartedThread{};
}

// Linux keeps a niceness per thread: PRIO_PROCESS with a thread's id changes the calling thread
// alone. Raising one's own niceness needs no privilege; lowering it back needs CAP_SYS_NICE.
LoweredPriority::LoweredPriority(HashingPriority priority) {
  const id_t self = static_cast<id_t>(::gettid());
  errno = 0;
  before_ = ::getpriority(PRIO_PROCESS, self);
  if (before_ == -1 && errno != 0) return;
  const int lowered = std::min(before_ + 3 + static_cast<int>(std::min(priority.further, 40u)), 19);
  lowered_ = ::setpriority(PRIO_PROCESS, self, lowered) == 0;
}

LoweredPriority::~LoweredPriority() {
  if (!lowered_) return;
  static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), before_));
}

bool blocked_io_can_be_cancelled() { return false; }

void sleep_briefly(unsigned ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void cancel_blocked_io(const StartedThread&) {}

}  // namespace qh::os
