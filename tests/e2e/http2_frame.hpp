// One HTTP/2 frame as raw bytes, for the clients that send frames by hand: the end-to-end tests
// and the hostile client they run as another account.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qh::e2e {

// The frame's 9-byte header (RFC 9113, section 4.1: length, type, flags, stream id) and then
// `payload`. Only the stream id's reserved bit is cleared, so every id up to 2^31-1 is sent whole.
inline std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  const std::size_t n = payload.size();
  std::string f = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                   static_cast<char>(type), static_cast<char>(flags)};
  const std::uint32_t id = stream & 0x7fffffffu;
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(id >> shift));
  f += payload;
  return f;
}

}  // namespace qh::e2e
