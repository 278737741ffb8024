// The Date header value (IMF-fixdate) for the current second.
#pragma once

#include <cstdint>
#include <string_view>

namespace qh::protocol {

// "Sun, 06 Nov 1994 08:49:37 GMT": exactly 29 characters.
inline constexpr std::size_t kHttpDateLength = 29;

// Formats the given second since the Unix epoch.
void format_http_date(std::int64_t unix_seconds, char (&out)[kHttpDateLength]);

// The current date, formatted at most once a second on each thread; the view stays valid until
// the calling thread's next call.
std::string_view http_date_now();

}  // namespace qh::protocol
