#include "managed/verify.hpp"

#include <array>

#include "os/file.hpp"
#include "os/sha256.hpp"
#include "common/expected_digest.hpp"

namespace qh::hub {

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

Verification verify_executable(std::string_view path) {
  FileDigest digest = file_digest_text(path);
  if (digest.text.size() == 64 && digest.text == expected_digest) {
    return {std::move(digest.file), {}};
  }
  return {std::nullopt, refusal_text(digest.text)};
}

}  // namespace qh::hub
