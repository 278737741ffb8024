#include "os/error.hpp"

namespace qh::os {

std::string error_text(int code) {
  return system_message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace qh::os
