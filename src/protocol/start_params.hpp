// The body of a start request and its decoder.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace qh::protocol {

// What a client asks to start: the executable's path and its one command-line argument, both
// exactly as the JSON strings decoded to (UTF-8, no trimming or other change).
struct StartParams {
  std::string path;
  std::string arg;

  bool operator==(const StartParams&) const = default;
};

// Either the decoded record or the decode description that the client is shown after
// "Request body deserialize error: " (fault text followed by " at line L column C").
using StartParamsResult = std::variant<StartParams, std::string>;

// Decodes a complete request body in one pass. Never throws on any input; uses no recursion, so
// skipped values may be nested to any depth.
StartParamsResult decode_start_params(std::string_view body);

}  // namespace qh::protocol
