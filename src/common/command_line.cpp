#include "common/command_line.hpp"

namespace qh {

std::string windows_command_line(std::string_view path, std::string_view arg) {
  std::string out;
  out.reserve(path.size() + arg.size() + 8);
  out.push_back('"');
  out.append(path);
  out.append("\" ");
  const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  if (quote) out.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // Backslashes directly before a quote are doubled, and the quote itself escaped.
      out.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out.push_back(c);
  }
  if (quote) {
    out.append(backslashes, '\\');  // trailing backslashes doubled before the closing quote
    out.push_back('"');
  }
  return out;
}

}  // namespace qh
