// The process slot: the one managed process, its launch, replacement and stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/handle.hpp"

namespace qh::managed {

// What a launch or a stop did to the slot, as its audit record tells it.
struct SlotChange {
  std::optional<std::uint64_t> ended;     // the id of the managed process it ended
  std::optional<std::uint64_t> launched;  // the id of the process it launched
  std::string error;                      // a failed launch: the launch error text
};

// Stops the recorded managed process, launches `path` with `arg` from the verified file (which
// it closes), records the new process and starts capturing its standard error. Returns the empty
// text on success, else the launch error text, which also becomes the newest log ring entry.
// `change`, when given, receives what it did.
std::string launch_managed_process(std::string_view path, std::string_view arg,
                                   os::OwnedHandle verified_file, SlotChange* change = nullptr);

// Terminates and waits for the recorded managed process, if any, and empties the slot.
// Always returns the empty text; `change`, when given, receives what it ended.
std::string stop_managed_process(SlotChange* change = nullptr);

}  // namespace qh::managed
