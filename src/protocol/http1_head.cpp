#include "protocol/http1_head.hpp"

#include <algorithm>
#include <array>

#include "common/ascii.hpp"

namespace qh::protocol {
namespace {

// Character classes, one bit each, of the bytes a common head is made of.
constexpr std::uint8_t kToken = 1;   // tchar (RFC 9110, 5.6.2)
constexpr std::uint8_t kTarget = 2;  // visible ASCII: a request target's bytes
constexpr std::uint8_t kValue = 4;   // visible ASCII, space and tab: a header value's bytes

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> classes{};
  constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  for (int c = 0x21; c <= 0x7e; ++c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool token = alnum || kTokenPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
    classes[c] = static_cast<std::uint8_t>(kTarget | kValue | (token ? kToken : 0));
  }
  classes[' '] = kValue;
  classes['\t'] = kValue;
  return classes;
}
constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

bool in_class(char c, std::uint8_t cls) { return (kClasses[static_cast<unsigned char>(c)] & cls) != 0; }

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The headers a common head may carry with a meaning here; every other one is passed over.
enum class HeadField : std::uint8_t { other, host, content_type, origin, expect, content_length, connection, unusual };

HeadField field_named(std::string_view name) {
  switch (name.size()) {
    case 4: return ascii_iequals(name, "host") ? HeadField::host : HeadField::other;
    case 6:
      if (ascii_iequals(name, "origin")) return HeadField::origin;
      if (ascii_iequals(name, "expect")) return HeadField::expect;
      return HeadField::other;
    case 7: return ascii_iequals(name, "upgrade") ? HeadField::unusual : HeadField::other;
    case 10: return ascii_iequals(name, "connection") ? HeadField::connection : HeadField::other;
    case 12: return ascii_iequals(name, "content-type") ? HeadField::content_type : HeadField::other;
    case 14: return ascii_iequals(name, "content-length") ? HeadField::content_length : HeadField::other;
    case 16: return ascii_iequals(name, "proxy-connection") ? HeadField::unusual : HeadField::other;
    case 17: return ascii_iequals(name, "transfer-encoding") ? HeadField::unusual : HeadField::other;
    default: return HeadField::other;
  }
}

// Plain decimal digits, few enough that they cannot overflow.
bool parse_length(std::string_view text, std::uint64_t& length) {
  if (text.empty() || text.size() > 18) return false;
  length = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

struct ConnectionTokens {
  bool close = false;
  bool keep_alive = false;
};

// A comma-separated list of tokens, each with optional space around it and none empty.
bool parse_connection(std::string_view value, ConnectionTokens& tokens) {
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view token = trim_space(value.substr(0, comma));
    if (token.empty()) return false;
    for (const char c : token) {
      if (!in_class(c, kToken)) return false;
    }
    if (ascii_iequals(token, "close")) tokens.close = true;
    if (ascii_iequals(token, "keep-alive")) tokens.keep_alive = true;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

Http1HeadOutcome parse_http1_head(std::string_view bytes, Http1Head& head) {
  head = Http1Head{};
  const char* const first = bytes.data();
  const char* const end = first + std::min(bytes.size(), kLeanHeadLimit);
  // Out of bytes with everything so far in order: a head that has not fully arrived, unless it
  // is already longer than a lean parse takes.
  const Http1HeadOutcome more =
      bytes.size() >= kLeanHeadLimit ? Http1HeadOutcome::fallback : Http1HeadOutcome::incomplete;
  constexpr Http1HeadOutcome unusual = Http1HeadOutcome::fallback;
  const char* p = first;

  // request-line = method SP request-target SP HTTP-version CRLF
  const char* start = p;
  while (p != end && in_class(*p, kToken)) ++p;
  if (p == end) return more;
  if (*p != ' ' || p == start) return unusual;
  head.method = {start, static_cast<std::size_t>(p - start)};
  start = ++p;
  while (p != end && in_class(*p, kTarget)) ++p;
  if (p == end) return more;
  if (*p != ' ' || p == start) return unusual;
  head.target = {start, static_cast<std::size_t>(p - start)};
  ++p;
  constexpr std::string_view kVersion = "HTTP/1.";
  for (const char c : kVersion) {
    if (p == end) return more;
    if (*p++ != c) return unusual;
  }
  if (p == end) return more;
  if (*p != '0' && *p != '1') return unusual;
  head.version = *p++ == '1' ? 11 : 10;
  if (p == end) return more;
  if (*p++ != '\r') return unusual;
  if (p == end) return more;
  if (*p++ != '\n') return unusual;

  // *( field-name ":" OWS field-value OWS CRLF ) CRLF
  ConnectionTokens connection;
  bool has_connection = false;
  for (;;) {
    if (p == end) return more;
    if (*p == '\r') {
      if (++p == end) return more;
      if (*p++ != '\n') return unusual;
      break;
    }
    // A line that begins with space or tab (obsolete line folding) has no name: left aside here.
    start = p;
    while (p != end && in_class(*p, kToken)) ++p;
    if (p == end) return more;
    if (*p != ':' || p == start) return unusual;
    const std::string_view name(start, static_cast<std::size_t>(p - start));
    start = ++p;
    while (p != end && in_class(*p, kValue)) ++p;
    if (p == end) return more;
    if (*p != '\r') return unusual;  // a bare LF, a control character or a byte above 0x7E
    const std::string_view value = trim_space({start, static_cast<std::size_t>(p - start)});
    if (++p == end) return more;
    if (*p++ != '\n') return unusual;

    switch (field_named(name)) {
      case HeadField::other: break;
      case HeadField::host:
        if (head.host) return unusual;
        head.host = value;
        break;
      case HeadField::content_type:
        if (head.content_type) return unusual;
        head.content_type = value;
        break;
      case HeadField::origin: head.has_origin = true; break;
      case HeadField::expect:
        if (head.expect) return unusual;
        head.expect = value;
        break;
      case HeadField::content_length: {
        std::uint64_t length = 0;
        if (head.content_length || !parse_length(value, length)) return unusual;
        head.content_length = length;
        break;
      }
      case HeadField::connection:
        if (has_connection || !parse_connection(value, connection)) return unusual;
        has_connection = true;
        break;
      case HeadField::unusual: return unusual;
    }
  }
  head.keep_alive = head.version == 11 ? !connection.close : connection.keep_alive;
  head.length = static_cast<std::size_t>(p - first);
  return Http1HeadOutcome::parsed;
}

}  // namespace qh::protocol
