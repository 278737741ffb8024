// Opening and reading the executable a client asks to start.
#pragma once

#include <optional>
#include <string_view>

#include "os/handle.hpp"
#include "os/read.hpp"

namespace qh::os {

// Opens `path` (UTF-8, used exactly as given; relative names against the service's current
// directory) for reading while no other program may write, rename or delete it. Nothing is
// returned for a name with a NUL, a file that cannot be opened, a file some program holds open
// for writing, and anything that is not a regular file (a device or a pipe could be read forever).
std::optional<OwnedHandle> open_for_verification(std::string_view path);

// One blocking read; end of file is ReadStatus::end.
ReadResult read_file(NativeHandle file, void* buffer, std::size_t size);

}  // namespace qh::os
