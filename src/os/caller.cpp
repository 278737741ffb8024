// The pure parts of finding a connection's caller: reading Windows' TCP table and Linux's socket
// diagnostics answer. Both are here, built on every platform, so that each is tested over its
// real inputs everywhere.
#include <cstring>

#include "os/caller.hpp"

namespace qh::os {

namespace {

// Network byte order (as both systems hold addresses and ports) from host order, by bytes, so
// that no platform's socket header is needed here.
std::uint32_t network_order32(std::uint32_t v) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  std::uint32_t out;
  std::memcpy(&out, bytes, 4);
  return out;
}

std::uint16_t network_order16(std::uint16_t v) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  std::uint16_t out;
  std::memcpy(&out, bytes, 2);
  return out;
}

template <class T>
T read_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

}  // namespace

std::optional<std::uint32_t> client_process_in_tcp_table(std::span<const TcpTableRow> rows, const TcpEnds& ends) {
  // The table holds each port in network byte order in the low 16 bits of its DWORD; the upper
  // bits are not defined, so they are masked off.
  const std::uint32_t client_address = network_order32(ends.client_address);
  const std::uint32_t service_address = network_order32(ends.service_address);
  const std::uint16_t client_port = network_order16(ends.client_port);
  const std::uint16_t service_port = network_order16(ends.service_port);
  for (const TcpTableRow& row : rows) {
    if (row.local_address == client_address && static_cast<std::uint16_t>(row.local_port & 0xffff) == client_port &&
        row.remote_address == service_address &&
        static_cast<std::uint16_t>(row.remote_port & 0xffff) == service_port) {
      if (row.owning_pid == 0) return std::nullopt;
      return row.owning_pid;
    }
  }
  return std::nullopt;
}

// The answer's layout is the kernel's ABI (linux/netlink.h, linux/inet_diag.h): a netlink header
// (length u32, type u16, flags u16, sequence u32, port u32) and, for a found socket, an inet_diag_msg
// (family, state, timer, retransmits: one byte each; the socket id: source port, destination port
// (big-endian u16), source and destination addresses (4 x u32 each, network order), interface
// u32, cookie 2 x u32; then expires, receive queue, send queue, uid, inode: u32 each).
// caller_posix.cpp checks these offsets against the kernel's headers.
std::optional<SocketOwner> socket_owner_in_diag_answer(std::span<const std::uint8_t> answer, const TcpEnds& ends) {
  if (answer.size() < kDiagHeaderSize) return std::nullopt;
  const auto length = read_at<std::uint32_t>(answer, 0);
  const auto type = read_at<std::uint16_t>(answer, 4);
  if (length < kDiagHeaderSize + kDiagMessageSize || length > answer.size() || type != kSockDiagByFamily) {
    return std::nullopt;  // an error answer (no such socket), or not what was asked
  }
  const std::span<const std::uint8_t> msg = answer.subspan(kDiagHeaderSize, kDiagMessageSize);
  if (msg[0] != kAddressFamilyInet) return std::nullopt;
  // A connection in TIME_WAIT (its client has closed it) or one not yet accepted is a minimal
  // socket that no account owns: the kernel reports uid 0 for it, which is not root's.
  if (msg[1] == kTcpTimeWait || msg[1] == kTcpNewSynReceived) return std::nullopt;
  // The socket found is the client's: its source is the client's end, its destination the service's.
  if (read_at<std::uint16_t>(msg, kDiagSourcePort) != network_order16(ends.client_port) ||
      read_at<std::uint16_t>(msg, kDiagDestinationPort) != network_order16(ends.service_port) ||
      read_at<std::uint32_t>(msg, kDiagSourceAddress) != network_order32(ends.client_address) ||
      read_at<std::uint32_t>(msg, kDiagDestinationAddress) != network_order32(ends.service_address)) {
    return std::nullopt;
  }
  return SocketOwner{read_at<std::uint32_t>(msg, kDiagUid), read_at<std::uint32_t>(msg, kDiagInode)};
}

}  // namespace qh::os
