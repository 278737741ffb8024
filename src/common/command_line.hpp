// The Windows command line for the managed process.
#pragma once

#include <string>
#include <string_view>

namespace qh {

// A double quote, `path` unchanged, a double quote, a space, and `arg` written so that
// CommandLineToArgvW and the Microsoft C runtime split it back into exactly `arg`.
std::string windows_command_line(std::string_view path, std::string_view arg);

}  // namespace qh
