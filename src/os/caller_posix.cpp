#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "os/caller.hpp"
#include "os/handle.hpp"

namespace qh::os {

// The layout that socket_owner_in_diag_answer reads, as the kernel's headers have it.
static_assert(sizeof(nlmsghdr) == kDiagHeaderSize);
static_assert(sizeof(inet_diag_msg) == kDiagMessageSize);
static_assert(SOCK_DIAG_BY_FAMILY == kSockDiagByFamily);
static_assert(AF_INET == kAddressFamilyInet);
static_assert(TCP_TIME_WAIT == kTcpTimeWait);  // TCP_NEW_SYN_RECV (12) is in no user-space header
static_assert(offsetof(inet_diag_msg, id.idiag_sport) == kDiagSourcePort);
static_assert(offsetof(inet_diag_msg, id.idiag_dport) == kDiagDestinationPort);
static_assert(offsetof(inet_diag_msg, id.idiag_src) == kDiagSourceAddress);
static_assert(offsetof(inet_diag_msg, id.idiag_dst) == kDiagDestinationAddress);
static_assert(offsetof(inet_diag_msg, idiag_uid) == kDiagUid);
static_assert(offsetof(inet_diag_msg, idiag_inode) == kDiagInode);

namespace {

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using OwnedDir = std::unique_ptr<DIR, CloseDir>;

// Asks the kernel for the one TCP socket whose own end is the client's and whose peer is the
// service's: an exact lookup (no dump), answered with one message. Every account may ask this of
// its own kernel; what it says of other accounts' sockets is their uid and inode, as in
// /proc/net/tcp.
std::optional<SocketOwner> query_socket_owner(const TcpEnds& ends) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  const OwnedHandle owned(fd);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  // Every state but the minimal sockets that no account owns (socket_owner_in_diag_answer).
  query.request.idiag_states = ~((1U << kTcpTimeWait) | (1U << kTcpNewSynReceived));
  query.request.id.idiag_sport = htons(ends.client_port);
  query.request.id.idiag_dport = htons(ends.service_port);
  query.request.id.idiag_src[0] = htonl(ends.client_address);
  query.request.id.idiag_dst[0] = htonl(ends.service_address);
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof query)) return std::nullopt;
  // Aligned for the kernel's structures; the answer to an exact lookup is one message of well
  // under this size (an error answer is smaller still).
  alignas(nlmsghdr) std::array<std::uint8_t, 1024> answer;
  ssize_t got;
  do {
    got = ::recv(fd, answer.data(), answer.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  return socket_owner_in_diag_answer(std::span<const std::uint8_t>(answer.data(), static_cast<std::size_t>(got)), ends);
}

std::string caller_account_name(std::uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  for (;;) {
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1U << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    break;
  }
  if (found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0') return std::to_string(uid);
  return found->pw_name;
}

// A process of `uid` that holds the socket with `inode`: its descriptors are links named
// "socket:[INODE]". Only the account's own processes are looked at (/proc/PID belongs to the
// process's uid), since only they can have made the socket; one that passed it on to another
// account's process is not followed.
std::optional<std::uint32_t> process_holding_socket(std::uint32_t uid, std::uint64_t inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  const OwnedDir proc(::opendir("/proc"));
  if (!proc) return std::nullopt;
  // At most this many descriptors are read in all: an account that holds a great many cannot keep
  // the one writer of audit records (and every other account's records behind it) for long; past
  // it the process is not named.
  constexpr std::size_t kMostDescriptorsRead = std::size_t{1} << 16;
  std::size_t descriptors_read = 0;
  std::optional<std::uint32_t> pid;
  std::string link(wanted.size() + 1, '\0');
  while (!pid) {
    const dirent* entry = ::readdir(proc.get());
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    // The process's own folder, held open: its owner and its descriptors are then this process's,
    // even if its id is reused meanwhile.
    const OwnedHandle process(::openat(::dirfd(proc.get()), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!process) continue;
    struct stat st{};
    if (::fstat(process.get(), &st) != 0 || st.st_uid != uid) continue;
    const int fd_dir = ::openat(process.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0) continue;
    const OwnedDir fds(::fdopendir(fd_dir));
    if (!fds) {
      ::close(fd_dir);
      continue;
    }
    while (const dirent* fd = ::readdir(fds.get())) {
      if (fd->d_name[0] < '0' || fd->d_name[0] > '9') continue;
      if (++descriptors_read > kMostDescriptorsRead) return std::nullopt;
      const ssize_t n = ::readlinkat(::dirfd(fds.get()), fd->d_name, link.data(), link.size());
      if (n == static_cast<ssize_t>(wanted.size()) && link.compare(0, wanted.size(), wanted) == 0) {
        pid = static_cast<std::uint32_t>(std::stoul(name));
        break;
      }
    }
  }
  return pid;
}

}  // namespace

CallerAccount find_caller_account(const TcpEnds& ends) {
  CallerAccount account;
  if (const std::optional<SocketOwner> owner = query_socket_owner(ends)) {
    account.id = std::to_string(owner->uid);
    account.uid = owner->uid;
    account.socket_inode = owner->inode;
  }
  return account;
}

CallerIdentity describe_caller(const CallerAccount& account) {
  CallerIdentity identity;
  if (account.id == kUnknownAccount) return identity;
  identity.id = account.id;
  identity.name = caller_account_name(account.uid);
  if (account.socket_inode != 0) identity.pid = process_holding_socket(account.uid, account.socket_inode);
  return identity;
}

}  // namespace qh::os
