// The entry point's failure value and the one line it writes to standard error.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace qh::service {

struct ArgumentHasNulByte {
  std::string argument;  // the name of the offending argument
};

struct Winapi {
  int code;  // the system error code (named after the Windows original on every platform)
};

using StartupError = std::variant<ArgumentHasNulByte, Winapi>;

// `text` between double quotes, escaped so the result is one printable line.
std::string quoted_text(std::string_view utf8);

// "Error: " + the rendering of the error + "\n", e.g.
// Error: Winapi(Os { code: 1063, kind: Uncategorized, message: "..." })
std::string failure_line(const StartupError& error);

// The text as NUL-terminated UTF-16: a NUL in the last place is the terminator, one anywhere else
// fails with ArgumentHasNulByte("service name").
std::variant<std::u16string, ArgumentHasNulByte> to_service_name_utf16(std::string_view text);

}  // namespace qh::service
