// The process slot: the one managed process, its launch, replacement and stop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "os/handle.hpp"
#include "os/process.hpp"

namespace qh::managed {

// What a launch or a stop did to the slot, as its audit record tells it.
struct SlotChange {
  std::optional<std::uint64_t> ended;     // the id of the managed process it ended
  std::optional<std::uint64_t> not_ended;  // the id of one it could not end within the bound
  std::optional<std::uint64_t> launched;  // the id of the process it launched
  std::string error;                      // a failed launch: the launch error text
};

// The replies of a start and of a stop while the recorded program has not ended within
// os::kProgramEndWait of being ended (again): it stays recorded, and nothing is launched beside it.
inline constexpr std::string_view kStartNotEndedText =
    "The previous program has not ended yet; the start can be tried again.";
inline constexpr std::string_view kStopNotEndedText =
    "The program has not ended yet; the stop can be tried again.";

// Stops the recorded managed process, launches the verified file (which it closes) under
// `program_name`, the name its verification checked, with `arg` and `environment` (made by the
// verification, before the slot is taken), records the new process and
// starts capturing its standard error. Returns the empty text on success, else the launch error
// text, which also becomes the newest log ring entry: kStartNotEndedText, without a launch, when
// the recorded program has not ended. `change`, when given, receives what it did.
std::string launch_managed_process(std::string_view program_name, std::string_view arg,
                                   os::OwnedHandle verified_file, const os::ProgramEnvironment& environment,
                                   SlotChange* change = nullptr);

// Terminates the recorded managed program and everything it started, waits for it (at most
// os::kProgramEndWait) and for its output to end (as long again), and empties the slot. Returns
// the empty text, or kStopNotEndedText when the program had not ended by then (it stays
// recorded); `change`, when given, receives what it ended.
std::string stop_managed_process(SlotChange* change = nullptr);

// What a service host keeps for the next instance of the service, so that a program outlives a
// restart of the service and is managed again after it: told of each launched program (with the
// read end of its output pipe, which the capture still owns) and of each one stopped.
struct ProgramKeeper {
  std::function<void(const os::ChildProcess& program, os::NativeHandle read_end)> keep;
  std::function<void()> forget;
};
void set_program_keeper(ProgramKeeper keeper);

// Records a program that an earlier instance of the service left running, as if launched now,
// and captures its output again when its pipe's read end was kept (none: nothing is read).
void adopt_managed_process(os::ChildProcess program, os::OwnedHandle read_end);

}  // namespace qh::managed
