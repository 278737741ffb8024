#include <windows.h>

#include <memory>

#include "os/error.hpp"
#include "os/thread.hpp"

namespace qh::os {

namespace {

DWORD WINAPI run_work(void* arg) {
  const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(arg));
  (*work)();
  return 0;
}

}  // namespace

Result<StartedThread> start_thread(std::size_t stack_size, std::function<void()> work) {
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  // The size is a reservation: only the pages the thread touches are committed.
  HANDLE thread = ::CreateThread(nullptr, stack_size, &run_work, owned.get(), STACK_SIZE_PARAM_IS_A_RESERVATION,
                                 nullptr);
  if (thread == nullptr) return last_error();
  static_cast<void>(owned.release());  // the thread owns it now
  return StartedThread{OwnedHandle(thread)};
}

// THREAD_PRIORITY_IDLE is the documented lowest base priority (1) of a thread of a process of the
// normal class. Background mode (THREAD_MODE_BACKGROUND_BEGIN) is not used: its documentation says
// only that "the system lowers the resource scheduling priorities of the thread", not which ones
// nor to what, and Wine, where the service is tested, schedules by neither.
LoweredPriority::LoweredPriority(HashingPriority priority) {
  const HANDLE self = ::GetCurrentThread();
  before_ = ::GetThreadPriority(self);
  if (before_ == THREAD_PRIORITY_ERROR_RETURN) return;
  lowered_ = ::SetThreadPriority(
                 self, priority.further > 0 ? THREAD_PRIORITY_IDLE : THREAD_PRIORITY_BELOW_NORMAL) != 0;
}

LoweredPriority::~LoweredPriority() {
  if (lowered_) static_cast<void>(::SetThreadPriority(::GetCurrentThread(), before_));
}

bool blocked_io_can_be_cancelled() { return true; }

void sleep_briefly(unsigned ms) { ::Sleep(ms); }

// CancelSynchronousIo marks the synchronous I/O the thread has pending as cancelled, a CreateFile
// that waits included (Microsoft's "Canceling Pending I/O Operations" names a lengthy open as its
// case); the cancelled call fails with ERROR_OPERATION_ABORTED, or completes normally when the
// cancel came too late. With nothing pending it fails with ERROR_NOT_FOUND and changes nothing.
// The handle from CreateThread carries the THREAD_TERMINATE right that it needs.
void cancel_blocked_io(const StartedThread& thread) { static_cast<void>(::CancelSynchronousIo(thread.handle.get())); }

}  // namespace qh::os
