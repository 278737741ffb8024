// The start handler's gate: only the executable with the expected digest is launched.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "os/handle.hpp"
#include "os/process.hpp"
#include "os/thread.hpp"
#include "os/trust.hpp"
#include "protocol/audit.hpp"

namespace qh::managed {

// One read of a file being verified. A read costs a system call whatever its size: at 4 KiB a
// 1 GiB file took 262,144 of them, a sixth of the time of hashing it (it ran at 0.8x
// `openssl dgst`, which reads 8 KiB at a time); at 64 KiB they cost nothing to speak of, and the
// buffer still fits the processor's second-level cache, which the hash reads it from (128 KiB
// was slower again here). A mapping of its own (os::ReadBuffer), taken once the file is open.
inline constexpr std::size_t kVerifyReadBufferSize = 64 * 1024;

struct FileDigest {
  // 64 lower-case hexadecimal characters, or empty when the file could not be opened or read.
  std::string text;
  // Still open after a complete read: it keeps the file from being changed until the launch.
  os::OwnedHandle file;
  int error = 0;  // why the file could not be opened or read, when it could not
};

// `stop`, when given, is looked at between reads: once it is set, the file is not read on and
// counts as one that could not be read (an empty digest). `priority`, when given, is the thread's
// while it reads and hashes, and only then: the open, the checks and whatever follows take locks
// that other requests' threads wait for, so they run at the thread's own priority.
FileDigest file_digest_text(std::string_view path, const std::atomic<bool>* stop = nullptr,
                            std::optional<os::HashingPriority> priority = std::nullopt);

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
  // Set on a pass: the environment the program is started with (os::program_environment), made
  // here, before the launch takes the process slot.
  os::ProgramEnvironment environment;
  std::string refusal;  // set on a refusal
  // What the audit record tells of a refusal: the rule, the opened file's own name, the object at
  // fault and its problem, or the system's error text (a pass is told by `program_name`).
  protocol::RefusalRule rule = protocol::RefusalRule::none;
  std::string checked_path;
  std::string object;
  std::string problem;
  std::string error;
};

Verification verify_executable(std::string_view path, const std::atomic<bool>* stop = nullptr,
                               std::optional<os::HashingPriority> priority = std::nullopt);

}  // namespace qh::managed
