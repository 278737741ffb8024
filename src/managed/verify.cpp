#include "managed/verify.hpp"

#include <array>

#include "os/file.hpp"
#include "os/sha256.hpp"
#include "os/trust.hpp"
#include "common/expected_digest.hpp"

namespace qh::managed {

FileDigest file_digest_text(std::string_view path) {
  os::Result<os::OwnedHandle> file = os::open_for_verification(path);
  if (!file) return {};
  os::Sha256 sha;
  std::array<unsigned char, kVerifyReadBufferSize> buffer{};
  for (;;) {
    const os::Result<std::size_t> n = os::read_file(file->get(), buffer.data(), buffer.size());
    if (!n) return {};  // closes the file
    if (*n == 0) break;
    sha.update(buffer.data(), *n);
  }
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

Verification verify_executable(std::string_view path) {
  FileDigest digest = file_digest_text(path);
  if (digest.text.size() == 64 && digest.text == expected_digest) {
    // Every copy of the allowed program has the allowed digest: what decides whether it runs
    // as intended is also what it loads from beside itself, which must be out of other
    // accounts' reach.
    std::string checked_name;
    const os::Result<std::optional<os::LocationFault>> fault = os::find_location_fault(digest.file.get(), checked_name);
    if (!fault) {
      return {std::nullopt, {}, location_refusal_text({std::string(path), "its permissions could not be read"})};
    }
    if (*fault) return {std::nullopt, {}, location_refusal_text(**fault)};
    return {std::move(digest.file), std::move(checked_name), {}};
  }
  // A digest tells about a file's content: it is shown only for files every account may read.
  if (digest.file) {
    const os::Result<bool> public_file = os::readable_by_every_account(digest.file.get());
    if (!public_file || !*public_file) return {std::nullopt, {}, refusal_text({})};
  }
  return {std::nullopt, {}, refusal_text(digest.text)};
}

}  // namespace qh::managed
