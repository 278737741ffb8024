// The account a process runs as, and a SID as text (Windows only).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "os/result.hpp"

namespace qh::os {

// A SID's bytes, owned (a PSID points into them).
using SidBytes = std::vector<unsigned char>;

// The user of `process`'s primary token (TokenUser). TOKEN_QUERY on the token is all it asks,
// which PROCESS_QUERY_LIMITED_INFORMATION on the process is enough to open.
Result<SidBytes> process_user_sid(HANDLE process);

// A SID's string form ("S-1-5-18"), which is ASCII.
Result<std::wstring> sid_string(PSID sid);

}  // namespace qh::os
