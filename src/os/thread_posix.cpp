#include <limits.h>
#include <pthread.h>
#include <sched.h>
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

// Linux keeps a niceness and a scheduling policy per thread: PRIO_PROCESS with a thread's id, and
// sched_setscheduler with 0, change the calling thread alone. Raising one's own niceness, or
// taking SCHED_IDLE, needs no privilege.
void run_below_serving_priority() {
  const id_t self = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (now == -1 && errno != 0) return;
  static_cast<void>(::setpriority(PRIO_PROCESS, self, std::min(now + 3, 19)));
}

LoweredPriority::LoweredPriority(HashingPriority priority) {
  const id_t self = static_cast<id_t>(::gettid());
  errno = 0;
  before_ = ::getpriority(PRIO_PROCESS, self);
  if (before_ == -1 && errno != 0) return;
  policy_before_ = ::sched_getscheduler(0);
  if (policy_before_ < 0) return;
  if (priority == HashingPriority::idle) {
    const sched_param param{};
    lowered_ = ::sched_setscheduler(0, SCHED_IDLE, &param) == 0;
  } else {
    lowered_ = ::setpriority(PRIO_PROCESS, self, std::min(before_ + 3, 19)) == 0;
  }
}

// SCHED_IDLE keeps the thread's niceness, so putting back the policy and then the niceness
// restores both, whichever was changed.
LoweredPriority::~LoweredPriority() {
  if (!lowered_) return;
  const sched_param param{};
  if (::sched_getscheduler(0) != policy_before_) static_cast<void>(::sched_setscheduler(0, policy_before_, &param));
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
