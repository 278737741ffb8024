// The control API's run operation: the loopback listener and its accept loop.
#pragma once

#include <optional>
#include <string>

#include "service/hub/asio.hpp"
#include "service/hub/build_constants.hpp"
#include "service/hub/routes.hpp"

namespace qh::hub {

inline constexpr const char* kListenAddress = "127.0.0.1";
inline constexpr unsigned short kListenPort = build::kControlPort;  // 47890 in every real build
inline constexpr int kListenBacklog = 128;

// Binds 127.0.0.1:kListenPort and serves on `io`, whose threads the caller runs. Blocks the calling
// thread until the accept loop ends; returns the error text when the listener cannot be set up,
// nothing when the loop ended.
std::optional<std::string> run_control_api(asio::io_context& io, Handlers handlers);

}  // namespace qh::hub
