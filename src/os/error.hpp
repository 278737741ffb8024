// System error codes and their texts.
#pragma once

#include <string>

namespace qh::os {

// The calling thread's last system error: GetLastError() on Windows, errno on POSIX.
int last_error();

// The system's own description of an error code, trailing white space and line ends removed.
// On Windows this is FormatMessageW from the system table (NTSTATUS-style codes from NTDLL),
// with "OS Error C (FormatMessageW() returned error E)" when the system has no text.
std::string system_message(int code);

// The description a client or log is shown: system_message(code) + " (os error C)".
std::string error_text(int code);

}  // namespace qh::os

namespace qh::os {

// The name of the kind of error a code stands for ("NotFound", "PermissionDenied", ...,
// "Uncategorized" for every code without a kind of its own).
const char* error_kind_name(int code);

}  // namespace qh::os
