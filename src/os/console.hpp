// The process's standard error stream.
#pragma once

#include <string_view>

namespace qh::os {

// Writes UTF-8 text to standard error: as Unicode text to a Windows console, as UTF-8 bytes to
// anything else. Without a standard error stream nothing happens; a failed write is ignored.
void write_stderr(std::string_view utf8);

}  // namespace qh::os
