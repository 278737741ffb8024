#include "managed/verify.hpp"

#include "os/error.hpp"
#include "os/file.hpp"
#include "os/process.hpp"
#include "os/sha256.hpp"
#include "os/trust.hpp"
#include "common/expected_digest.hpp"

namespace qh::managed {

FileDigest file_digest_text(std::string_view path, const std::atomic<bool>* stop,
                            std::optional<os::HashingPriority> priority) {
  os::Result<os::OwnedHandle> file = os::open_for_verification(path);
  if (!file) return {{}, {}, file.error().code};
  os::Sha256 sha;
  // Made (its pages written) before the thread is lowered, and given back after it is raised
  // again (declared after it, the lowering ends first on every return): the lowered reads take
  // no lock of the allocator's, and no fork makes them fault on the buffer.
  const os::ReadBuffer buffer(kVerifyReadBufferSize);
  if (buffer.data() == nullptr) return {{}, {}, buffer.error()};
  std::optional<os::LoweredPriority> lowered;
  if (priority) lowered.emplace(*priority);
  for (;;) {
    // A file can be as long as its file system allows (a sparse one of 8 EiB costs its owner
    // nothing): nobody waits for a request that has ended, so its hashing ends too.
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return {};
    const os::Result<std::size_t> n = os::read_file(file->get(), buffer.data(), buffer.size());
    if (!n) return {{}, {}, n.error().code};  // closes the file
    if (*n == 0) break;
    sha.update(buffer.data(), *n);
  }
  lowered.reset();
  return {os::to_hex(sha.finish()), std::move(*file)};
}

std::string refusal_text(std::string_view digest_text) {
  std::string text = "The SHA256 hash of the program requesting execution is: ";
  text.append(digest_text);
  text.append(". The helper program only allows execution of applications with the SHA256 hash: ");
  text.append(expected_digest);
  text.push_back('.');
  return text;
}

std::string location_refusal_text(const os::LocationFault& fault) {
  std::string text = "The helper program only allows execution of applications that no other account can change: ";
  text.append(fault.object);
  text.append(": ");
  text.append(fault.problem);
  text.push_back('.');
  return text;
}

namespace {

Verification location_refusal(os::LocationFault fault) {
  Verification v;
  v.refusal = location_refusal_text(fault);
  v.rule = protocol::RefusalRule::location;
  v.object = std::move(fault.object);
  v.problem = std::move(fault.problem);
  return v;
}

Verification digest_refusal(std::string digest) {
  Verification v;
  v.refusal = refusal_text(digest);
  v.rule = protocol::RefusalRule::digest;
  return v;
}

// The audit record's view of what was checked: the opened file's own name, or why nothing was.
Verification with_audit_facts(Verification v, const FileDigest& digest) {
  if (digest.file) {
    if (const os::Result<std::string> name = os::opened_file_name(digest.file.get())) v.checked_path = *name;
  } else if (v.rule == protocol::RefusalRule::digest) {
    v.rule = os::refused_for_path_kind(digest.error) ? protocol::RefusalRule::path_kind
                                                     : protocol::RefusalRule::unreadable;
    // No error: the request ended (its client left, or the client timeout passed) while it was read.
    v.error = digest.error != 0 ? os::error_text(digest.error) : "the request ended before the file was read whole";
  }
  return v;
}

Verification verify_digest(std::string_view path, FileDigest& digest) {
  if (digest.text.size() == 64 && digest.text == expected_digest) {
    // Every copy of the allowed program has the allowed digest: what decides whether it runs
    // as intended is also what it loads from beside itself, which must be out of other
    // accounts' reach.
    std::string checked_name;
    const os::Result<std::optional<os::LocationFault>> fault = os::find_location_fault(digest.file.get(), checked_name);
    if (!fault) return location_refusal({std::string(path), "its permissions could not be read"});
    if (*fault) return location_refusal(std::move(**fault));
    Verification pass;
    pass.verified_file = std::move(digest.file);
    pass.program_name = std::move(checked_name);
    // What the program runs with besides its file is made here too, off the process slot.
    pass.environment = os::program_environment();
    return pass;
  }
  // A digest tells about a file's content: it is shown only for files every account may read.
  if (digest.file) {
    const os::Result<bool> public_file = os::readable_by_every_account(digest.file.get());
    if (!public_file || !*public_file) return digest_refusal({});
  }
  return digest_refusal(digest.text);
}

}  // namespace

Verification verify_executable(std::string_view path, const std::atomic<bool>* stop,
                               std::optional<os::HashingPriority> priority) {
  FileDigest digest = file_digest_text(path, stop, priority);
  Verification v = verify_digest(path, digest);
  if (v.verified_file) return v;
  return with_audit_facts(std::move(v), digest);
}

}  // namespace qh::managed
