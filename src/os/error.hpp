// System error codes and their texts.
#pragma once

#include <string>

#include "os/result.hpp"

namespace qh::os {

// The calling thread's last system error (GetLastError() on Windows, errno on POSIX), read now:
// `return last_error();` right after the failing call, before anything else can change it.
Error last_error();

struct SystemMessage {
  std::string text;
  bool from_system;  // false: `text` is the stand-in for a code the system has no text for
};

// The system's own description of an error code, trailing white space and line ends removed.
// On Windows this is FormatMessageW from the system table (NTSTATUS-style codes from NTDLL),
// with "OS Error C (FormatMessageW() returned error E)" when the system has no text.
SystemMessage lookup_system_message(int code);
inline std::string system_message(int code) { return lookup_system_message(code).text; }

// The description a client or log is shown: the system's text + " (os error C)", or the stand-in
// text alone, which names the code already.
std::string error_text(int code);

}  // namespace qh::os

namespace qh::os {

// The name of the kind of error a code stands for ("NotFound", "PermissionDenied", ...,
// "Uncategorized" for every code without a kind of its own).
const char* error_kind_name(int code);

}  // namespace qh::os
