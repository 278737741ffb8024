// Finding the account behind a connection: the pure readings of both systems' answers (Windows'
// TCP table rows, Linux's socket diagnostics), on every platform, and on Linux the real lookup
// of a real loopback connection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/caller.hpp"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace qh::os {
namespace {

constexpr std::uint32_t kLoopback = 0x7f000001;  // 127.0.0.1, host order

// Host order to the bytes in memory that the systems' tables hold (network order).
std::uint32_t be32(std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  std::uint32_t out;
  std::memcpy(&out, b, 4);
  return out;
}
std::uint16_t be16(std::uint16_t v) {
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  std::uint16_t out;
  std::memcpy(&out, b, 2);
  return out;
}

const TcpEnds kEnds{kLoopback, 47890, kLoopback, 51000};

// A row as GetExtendedTcpTable writes it: ports in network order in the low 16 bits.
TcpTableRow row(std::uint32_t local, std::uint16_t local_port, std::uint32_t remote, std::uint16_t remote_port,
                std::uint32_t pid, std::uint32_t high_bits = 0) {
  return TcpTableRow{5 /* MIB_TCP_STATE_ESTAB */, be32(local), be16(local_port) | high_bits, be32(remote),
                     be16(remote_port) | high_bits, pid};
}

TEST(CallerInTcpTable, IsTheOwnerOfTheRowWhoseLocalEndIsTheClients) {
  struct Case {
    const char* what;
    std::vector<TcpTableRow> rows;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"the client's row among others",
       {row(kLoopback, 47890, 0, 0, 4), row(kLoopback, 47890, kLoopback, 51000, 4),
        row(kLoopback, 51000, kLoopback, 47890, 1234), row(kLoopback, 51001, kLoopback, 47890, 99)},
       1234},
      {"only the service's own end of the connection (its owner is the service)",
       {row(kLoopback, 47890, kLoopback, 51000, 4)}, std::nullopt},
      {"the client's port towards another server", {row(kLoopback, 51000, kLoopback, 8080, 77)}, std::nullopt},
      {"another address with the client's port", {row(0x7f000002, 51000, kLoopback, 47890, 77)}, std::nullopt},
      {"ports with bits above the low 16 set, which the table leaves undefined",
       {row(kLoopback, 51000, kLoopback, 47890, 321, 0xabcd0000)}, 321},
      {"the port in host order would be another port (51000 is 0xc738; read backwards 0x38c7)",
       {TcpTableRow{5, be32(kLoopback), 51000, be32(kLoopback), 47890, 55}}, std::nullopt},
      {"owned by process 0: no process", {row(kLoopback, 51000, kLoopback, 47890, 0)}, std::nullopt},
      {"an empty table", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_process_in_tcp_table(c.rows, kEnds), c.pid) << c.what;
  }
}

// An answer of the socket diagnostics as the kernel writes it: a netlink header and, for a found
// socket, an inet_diag_msg.
std::vector<std::uint8_t> diag_answer(std::uint16_t type, const TcpEnds& socket_ends, std::uint32_t uid,
                                      std::uint32_t inode, std::uint8_t family = 2, std::uint8_t state = 1) {
  std::vector<std::uint8_t> bytes(kDiagHeaderSize + kDiagMessageSize, 0);
  auto put = [&](std::size_t at, const auto& v) { std::memcpy(bytes.data() + at, &v, sizeof v); };
  put(0, static_cast<std::uint32_t>(bytes.size()));
  put(4, type);
  const std::size_t m = kDiagHeaderSize;
  bytes[m] = family;
  bytes[m + 1] = state;  // 1: TCP_ESTABLISHED
  put(m + kDiagSourcePort, be16(socket_ends.client_port));
  put(m + kDiagDestinationPort, be16(socket_ends.service_port));
  put(m + kDiagSourceAddress, be32(socket_ends.client_address));
  put(m + kDiagDestinationAddress, be32(socket_ends.service_address));
  put(m + kDiagUid, uid);
  put(m + kDiagInode, inode);
  return bytes;
}

TEST(CallerInSocketDiagnostics, IsTheUidOfTheSocketWithTheClientsEnds) {
  // NLMSG_ERROR (2) carries the kernel's "no such socket" (ENOENT) for a client that has gone.
  std::vector<std::uint8_t> error_answer(kDiagHeaderSize + 20, 0);
  const std::uint32_t error_length = static_cast<std::uint32_t>(error_answer.size());
  const std::uint16_t error_type = 2;
  const std::int32_t enoent = -2;
  std::memcpy(error_answer.data(), &error_length, 4);
  std::memcpy(error_answer.data() + 4, &error_type, 2);
  std::memcpy(error_answer.data() + kDiagHeaderSize, &enoent, 4);
  std::vector<std::uint8_t> truncated = diag_answer(kSockDiagByFamily, kEnds, 65534, 4242);
  truncated.resize(kDiagHeaderSize + kDiagMessageSize - 1);
  TcpEnds service_side{kLoopback, 51000, kLoopback, 47890};  // the service's own socket of it
  struct Case {
    const char* what;
    std::vector<std::uint8_t> answer;
    std::optional<std::uint32_t> uid;
  };
  const Case cases[] = {
      {"the client's socket", diag_answer(kSockDiagByFamily, kEnds, 65534, 4242), 65534},
      {"root's client", diag_answer(kSockDiagByFamily, kEnds, 0, 17), 0},
      {"an error answer: the socket is gone", error_answer, std::nullopt},
      {"a truncated answer", truncated, std::nullopt},
      {"the socket of the other end", diag_answer(kSockDiagByFamily, service_side, 0, 1), std::nullopt},
      {"a closing client's socket (FIN_WAIT2) keeps its owner", diag_answer(kSockDiagByFamily, kEnds, 1000, 0, 2, 5), 1000},
      {"TIME_WAIT: no owner, reported as uid 0", diag_answer(kSockDiagByFamily, kEnds, 0, 0, 2, kTcpTimeWait), std::nullopt},
      {"NEW_SYN_RECV: no owner", diag_answer(kSockDiagByFamily, kEnds, 0, 0, 2, kTcpNewSynReceived), std::nullopt},
      {"another family", diag_answer(kSockDiagByFamily, kEnds, 1000, 1, 10), std::nullopt},
      {"another message type", diag_answer(3 /* NLMSG_DONE */, kEnds, 1000, 1), std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<SocketOwner> owner = socket_owner_in_diag_answer(c.answer, kEnds);
    ASSERT_EQ(owner.has_value(), c.uid.has_value()) << c.what;
    if (owner) {
      EXPECT_EQ(owner->uid, *c.uid) << c.what;
    }
  }
  EXPECT_EQ(socket_owner_in_diag_answer(diag_answer(kSockDiagByFamily, kEnds, 5, 4242), kEnds)->inode, 4242u);
}

#ifndef _WIN32
// A real loopback connection of this process's: its caller is this account, the process this one.
TEST(CallerOfConnection, IsTheAccountAndProcessThatHoldTheClientSocket) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(kLoopback);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(served, 0);
  sockaddr_in service_end{};
  sockaddr_in client_end{};
  len = sizeof service_end;
  ASSERT_EQ(::getsockname(served, reinterpret_cast<sockaddr*>(&service_end), &len), 0);
  len = sizeof client_end;
  ASSERT_EQ(::getpeername(served, reinterpret_cast<sockaddr*>(&client_end), &len), 0);
  const TcpEnds ends{ntohl(service_end.sin_addr.s_addr), ntohs(service_end.sin_port), ntohl(client_end.sin_addr.s_addr),
                     ntohs(client_end.sin_port)};

  const CallerAccount account = find_caller_account(ends);
  EXPECT_EQ(account.id, std::to_string(::geteuid()));
  const CallerIdentity identity = describe_caller(account);
  EXPECT_EQ(identity.id, account.id);
  const passwd* entry = ::getpwuid(::geteuid());
  EXPECT_EQ(identity.name, entry != nullptr ? std::string(entry->pw_name) : account.id);
  EXPECT_EQ(identity.pid, static_cast<std::uint32_t>(::getpid()));

  // The ends reversed name the service's own socket, not a client's: looked up the other way, its
  // owner is found too, which shows the lookup asks for one socket by its exact ends.
  const TcpEnds swapped{ends.client_address, ends.client_port, ends.service_address, ends.service_port};
  EXPECT_EQ(find_caller_account(swapped).id, std::to_string(::geteuid()));

  // Once the client's socket is closed and gone, nobody owns that end: the unknown account.
  ::close(client);
  ::close(served);
  ::close(listener);
  const CallerAccount gone = find_caller_account(ends);
  EXPECT_EQ(gone.id, kUnknownAccount);
  const CallerIdentity unknown = describe_caller(gone);
  EXPECT_FALSE(unknown.known());
  EXPECT_EQ(unknown.name, kUnknownAccount);
}
#endif

}  // namespace
}  // namespace qh::os
