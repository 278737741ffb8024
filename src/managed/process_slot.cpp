#include "managed/process_slot.hpp"

#include <mutex>
#include <optional>

#include "os/error.hpp"
#include "os/pipe.hpp"
#include "os/process.hpp"
#include "managed/log_ring.hpp"

namespace qh::managed {
namespace {

struct ProcessSlot {
  std::mutex lock;  // held across the wait for a terminated process
  std::optional<os::ChildProcess> record;
};

ProcessSlot& the_slot() {
  static ProcessSlot slot;
  return slot;
}

// The stop steps; the caller holds the slot lock.
void empty_slot(ProcessSlot& slot) {
  std::optional<os::ChildProcess> record = std::move(slot.record);
  slot.record.reset();
  if (record) record->terminate_and_wait();
}

std::string launch_failed(std::string text) {
  log_ring_append(text);
  return text;
}

}  // namespace

std::string stop_managed_process() {
  ProcessSlot& slot = the_slot();
  std::lock_guard guard(slot.lock);
  empty_slot(slot);
  return {};
}

std::string launch_managed_process(std::string_view program_name, std::string_view arg,
                                   os::OwnedHandle verified_file) {
  ProcessSlot& slot = the_slot();
  // Held from the stop of the old process until the new one is recorded, so concurrent starts
  // can never leave two managed processes running.
  std::lock_guard guard(slot.lock);
  empty_slot(slot);

  if (arg.find('\0') != std::string_view::npos) {
    return launch_failed("nul byte found in provided data");
  }
  os::Result<os::Pipe> pipe = os::create_stderr_pipe();
  if (!pipe) return launch_failed(os::error_text(pipe.error().code));

  auto launched = os::launch_process(
      {program_name, arg, verified_file.get(), pipe->write_end.get()});
  // The child holds its own copy of the write end now; the reader sees the end of the stream
  // once the child and whatever it started have closed theirs.
  pipe->write_end.reset();
  verified_file.reset();
  if (!launched) return launch_failed(os::error_text(launched.error().code));
  slot.record = std::move(*launched);
  start_output_capture(std::move(pipe->read_end));
  return {};
}

}  // namespace qh::managed
