#include <unistd.h>

#include <cerrno>

#include "os/console.hpp"

namespace qh::os {

void write_stderr(std::string_view utf8) {
  while (!utf8.empty()) {
    const ssize_t n = ::write(2, utf8.data(), utf8.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    utf8.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace qh::os
