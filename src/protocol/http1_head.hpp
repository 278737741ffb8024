// A lean parse of an HTTP/1.x request head for the common case: the request line and the few
// headers the routes and gates read, straight from the read buffer, with no allocation. Anything
// unusual or doubtful is left to the general parser of the framing layer, which gives malformed
// heads their replies; this one only ever accepts heads that the general one reads the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qh::protocol {

// Heads longer than this are left to the general parser (a common one is a few hundred bytes).
inline constexpr std::size_t kLeanHeadLimit = 8 * 1024;

enum class Http1HeadOutcome : std::uint8_t {
  incomplete,  // every byte so far fits a common head, whose end has not arrived yet
  parsed,      // a whole common head: the fields of Http1Head are set
  fallback,    // unusual, doubtful or malformed: the general parser reads these bytes instead
};

// What a parsed head says. The views point into the bytes given to the parse.
struct Http1Head {
  std::string_view method;
  std::string_view target;
  int version = 11;         // 10 or 11: HTTP/1.0 or HTTP/1.1
  bool keep_alive = false;  // HTTP/1.1 unless `Connection: close`; HTTP/1.0 only with `keep-alive`
  std::optional<std::string_view> host;
  std::optional<std::string_view> content_type;
  std::optional<std::string_view> expect;
  bool has_origin = false;
  std::optional<std::uint64_t> content_length;  // a head with Transfer-Encoding is never parsed
  std::size_t length = 0;                       // of the head, up to and including its blank line
};

// Parses the head at the start of `bytes` (what the connection has buffered so far). Heads the
// lean parse leaves to the general one: line folding, any Transfer-Encoding, Upgrade or
// Proxy-Connection, repeated Host, Content-Type, Expect, Content-Length or Connection headers, a
// Content-Length that is not plain digits, a Connection header that is not a plain token list,
// lines ending in a bare LF or CR, control characters or bytes above 0x7E, space around the
// request line's parts or before a header's colon, versions other than HTTP/1.0 and 1.1, and
// heads longer than kLeanHeadLimit.
Http1HeadOutcome parse_http1_head(std::string_view bytes, Http1Head& head);

}  // namespace qh::protocol
