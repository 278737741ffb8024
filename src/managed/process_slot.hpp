// The process slot: the one managed process, its launch, replacement and stop.
#pragma once

#include <string>
#include <string_view>

#include "os/handle.hpp"

namespace qh::managed {

// Stops the recorded managed process, launches the verified file (which it closes) under
// `program_name`, the name its verification checked, with `arg`, records the new process and
// starts capturing its standard error. Returns the empty text on success, else the launch error
// text, which also becomes the newest log ring entry.
std::string launch_managed_process(std::string_view program_name, std::string_view arg,
                                   os::OwnedHandle verified_file);

// Terminates and waits for the recorded managed process, if any, and empties the slot.
// Always returns the empty text.
std::string stop_managed_process();

}  // namespace qh::managed
