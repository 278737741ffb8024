// Who is calling: the local account behind a connection to the control API, as plain facts that
// every layer may pass on (the decisions that share limits per account, the records of starts and
// stops).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qh {

// The id and the name of the one account that stands for every connection whose owner could not
// be found (a client that has gone, a socket the system does not report): all such connections
// share its limits, as if one account held them.
inline constexpr std::string_view kUnknownAccount = "unknown";

struct CallerIdentity {
  // The account's numeric identity: the uid in decimal on Linux ("0", "65534"), the SID string
  // on Windows ("S-1-5-18"); kUnknownAccount when it could not be found.
  std::string id = std::string(kUnknownAccount);
  // Its name: the user name from the account database on Linux (the uid in decimal when the
  // database has none), DOMAIN\name on Windows (the SID string when it cannot be named);
  // kUnknownAccount when the account could not be found.
  std::string name = std::string(kUnknownAccount);
  // A process that holds the client's socket, where known: Windows names the owning process in
  // its TCP table; on Linux it is found among the account's processes by the socket's inode
  // (the first one found, when the socket is shared).
  std::optional<std::uint32_t> pid;

  bool known() const { return id != kUnknownAccount; }
};

}  // namespace qh
