// The SHA-256 digest, as 64 lower-case hexadecimal characters, of the one executable the service
// launches. Fixed when the service is built (the generated expected_digest.cpp).
#pragma once

#include <string_view>

namespace qh {

extern const std::string_view expected_digest;

}  // namespace qh
