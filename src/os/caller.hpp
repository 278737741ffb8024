// Who owns the other end of a loopback TCP connection: the local account (and where the system
// says so, the process) that holds the client's socket. Linux asks the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG, inet_diag) for the socket with the connection's four ends;
// Windows reads the TCP table's owning process of the client's port (GetExtendedTcpTable) and
// that process's token user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/caller_identity.hpp"

namespace qh::os {

// The ends of one connection to the service, as the service's socket sees them. IPv4 (the
// listener's family), host byte order.
struct TcpEnds {
  std::uint32_t service_address = 0;
  std::uint16_t service_port = 0;
  std::uint32_t client_address = 0;
  std::uint16_t client_port = 0;
};

// What the quick lookup found: enough to share limits by account, and what describe_caller()
// needs to say more.
struct CallerAccount {
  std::string id = std::string(kUnknownAccount);  // as CallerIdentity::id
  std::optional<std::uint32_t> pid;                 // Windows: the TCP table's owning process
  std::uint64_t socket_inode = 0;                   // Linux: the client socket's inode (0: none)
  std::uint32_t uid = 0;                            // Linux: the socket's owner, when id is known
};

// The account that owns the client's socket: a kernel query (Linux) or a table read and a token
// query (Windows), a few microseconds to a millisecond; the unknown account when the socket is
// not found (its client has closed it) or a call fails. Safe on an event loop thread.
CallerAccount find_caller_account(const TcpEnds& ends);

// The account's name and the process that holds the socket, where known. Reads the account
// database (Linux: getpwuid_r, which may ask a directory service; Windows: LookupAccountSidW,
// which may ask a domain controller) and on Linux scans the account's processes' descriptors:
// call it off the event loops.
CallerIdentity describe_caller(const CallerAccount& account);

// The pure parts, for their tables of tests on every platform.

// One row of Windows' TCP table with owning processes (MIB_TCPROW_OWNER_PID), its fields as the
// table holds them: addresses and ports in network byte order, a port in the low 16 bits.
struct TcpTableRow {
  std::uint32_t state;
  std::uint32_t local_address;
  std::uint32_t local_port;
  std::uint32_t remote_address;
  std::uint32_t remote_port;
  std::uint32_t owning_pid;
};
// The process that owns the client's socket of `ends`: the row whose local end is the client's
// and whose remote end is the service's. nullopt when there is none, or its owner is process 0
// (the table's "no process", which also stands for a socket whose process has ended).
std::optional<std::uint32_t> client_process_in_tcp_table(std::span<const TcpTableRow> rows, const TcpEnds& ends);

// The answer of Linux's socket diagnostics to a query for one socket, as bytes: the socket's
// owner uid and inode, or nullopt when the answer is an error (no such socket), names a socket
// that no account owns, or is malformed.
struct SocketOwner {
  std::uint32_t uid;
  std::uint64_t inode;
};
// The kernel's layout of that answer (its ABI; caller_posix.cpp checks it against the headers).
inline constexpr std::size_t kDiagHeaderSize = 16;         // struct nlmsghdr
inline constexpr std::size_t kDiagMessageSize = 72;        // struct inet_diag_msg
inline constexpr std::uint16_t kSockDiagByFamily = 20;     // SOCK_DIAG_BY_FAMILY
inline constexpr std::uint8_t kAddressFamilyInet = 2;      // AF_INET on Linux
inline constexpr std::uint8_t kTcpTimeWait = 6;          // TCP_TIME_WAIT
inline constexpr std::uint8_t kTcpNewSynReceived = 12;   // TCP_NEW_SYN_RECV
inline constexpr std::size_t kDiagSourcePort = 4;          // idiag_sport
inline constexpr std::size_t kDiagDestinationPort = 6;     // idiag_dport
inline constexpr std::size_t kDiagSourceAddress = 8;       // idiag_src[0]
inline constexpr std::size_t kDiagDestinationAddress = 24; // idiag_dst[0]
inline constexpr std::size_t kDiagUid = 64;                // idiag_uid
inline constexpr std::size_t kDiagInode = 68;              // idiag_inode
std::optional<SocketOwner> socket_owner_in_diag_answer(std::span<const std::uint8_t> answer, const TcpEnds& ends);

}  // namespace qh::os
