// The start handler's gate: only the executable with the expected digest is launched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "os/handle.hpp"
#include "os/trust.hpp"

namespace qh::managed {

inline constexpr std::size_t kVerifyReadBufferSize = 4096;

struct FileDigest {
  // 64 lower-case hexadecimal characters, or empty when the file could not be opened or read.
  std::string text;
  // Still open after a complete read: it keeps the file from being changed until the launch.
  os::OwnedHandle file;
};

FileDigest file_digest_text(std::string_view path);

// The text a refused start request is answered with.
std::string refusal_text(std::string_view digest_text);

// The text a start is refused with when the program has the expected digest but another account
// could change it or what it runs from (named in `fault`).
std::string location_refusal_text(const os::LocationFault& fault);

struct Verification {
  std::optional<os::OwnedHandle> verified_file;  // set on a pass
  // Set on a pass: the file's own path as the location check read it, the name the program is
  // started under (the client's path may be a link that another account placed anywhere).
  std::string program_name;
  std::string refusal;  // set on a refusal
};

Verification verify_executable(std::string_view path);

}  // namespace qh::managed
