#include "os/error.hpp"

#include <utility>

namespace qh::os {

std::string error_text(int code) {
  SystemMessage message = lookup_system_message(code);
  if (!message.from_system) return std::move(message.text);
  return message.text + " (os error " + std::to_string(code) + ")";
}

}  // namespace qh::os
