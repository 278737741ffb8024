#include "managed/process_slot.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "os/error.hpp"
#include "os/pipe.hpp"
#include "managed/log_ring.hpp"

namespace qh::managed {
namespace {

struct ProcessSlot {
  std::mutex lock;  // held across the bounded wait for a terminated program and its output
  // The program, until it has been seen to end: one that a stop could not end within the bound
  // stays here, with its output's reader, and every later start and stop ends it again.
  std::optional<os::ChildProcess> record;
  std::optional<OutputCapture> capture;
  ProgramKeeper keeper;
};

ProcessSlot& the_slot() {
  static ProcessSlot slot;
  return slot;
}

// The stop steps; the caller holds the slot lock. The program and everything in its group (its
// job) is ended, then its output is read to its end, so that no line of it reaches the ring after
// a newer program's; each wait is bounded (kProgramEndWait). Returns whether the slot is empty
// now. A program that has not ended by then (one the system cannot end at once) stays recorded,
// with its reader, so that nothing is launched beside it: the next start or stop ends it again.
bool empty_slot(ProcessSlot& slot, SlotChange* change) {
  if (slot.record) {
    const unsigned long id = slot.record->process_id();
    if (!slot.record->terminate_and_wait()) {
      if (change != nullptr) change->not_ended = id;
      return false;
    }
    if (change != nullptr) change->ended = id;
    slot.record.reset();
    if (slot.keeper.forget) slot.keeper.forget();
  }
  std::optional<OutputCapture> capture = std::exchange(slot.capture, std::nullopt);
  if (capture) capture->end_within(os::kProgramEndWait);
  return true;
}

std::string launch_failed(std::string text, SlotChange* change) {
  log_ring_append(text);
  if (change != nullptr) change->error = text;
  return text;
}

}  // namespace

void set_program_keeper(ProgramKeeper keeper) {
  ProcessSlot& slot = the_slot();
  std::lock_guard guard(slot.lock);
  slot.keeper = std::move(keeper);
}

void adopt_managed_process(os::ChildProcess program, os::OwnedHandle read_end) {
  ProcessSlot& slot = the_slot();
  std::lock_guard guard(slot.lock);
  // At start-up, before any request: the slot is empty.
  empty_slot(slot, nullptr);
  slot.record = std::move(program);
  if (read_end) slot.capture = start_output_capture(std::move(read_end));
}

std::string stop_managed_process(SlotChange* change) {
  ProcessSlot& slot = the_slot();
  std::lock_guard guard(slot.lock);
  if (!empty_slot(slot, change)) return std::string(kStopNotEndedText);
  return {};
}

std::string launch_managed_process(std::string_view program_name, std::string_view arg,
                                   os::OwnedHandle verified_file, const os::ProgramEnvironment& environment,
                                   SlotChange* change) {
  ProcessSlot& slot = the_slot();
  // Held from the stop of the old process until the new one is recorded, so concurrent starts
  // can never leave two managed processes running.
  std::lock_guard guard(slot.lock);
  if (!empty_slot(slot, change)) return launch_failed(std::string(kStartNotEndedText), change);

  if (arg.find('\0') != std::string_view::npos) {
    return launch_failed("nul byte found in provided data", change);
  }
  os::Result<os::Pipe> pipe = os::create_stderr_pipe();
  if (!pipe) return launch_failed(os::error_text(pipe.error().code), change);

  auto launched = os::launch_process(
      {program_name, arg, verified_file.get(), pipe->write_end.get(), &environment});
  // The child holds its own copy of the write end now; the reader sees the end of the stream
  // once the child and whatever it started have closed theirs.
  pipe->write_end.reset();
  verified_file.reset();
  if (!launched) return launch_failed(os::error_text(launched.error().code), change);
  if (change != nullptr) change->launched = launched->process_id();
  slot.record = std::move(*launched);
  if (slot.keeper.keep) slot.keeper.keep(*slot.record, pipe->read_end.get());
  slot.capture = start_output_capture(std::move(pipe->read_end));
  return {};
}

}  // namespace qh::managed
