// A hostile local client for the end-to-end tests, run as another account (setpriv): it opens many
// connections to the service at once and holds them the way an attacker would. Linux only.
//
//   hostile-client PORT starts N PATH SECONDS
//       N HTTP/1.1 starts of PATH at once; waits up to SECONDS for the replies and prints one
//       line per connection: "reply MS BODY" (MS from when its request was sent) or "noreply".
//   hostile-client PORT h2hold N SECONDS TARGET PERIOD_MS
//       N HTTP/2 connections whose streams have a window of 0, each sending GET TARGET every
//       PERIOD_MS and never reading the replies' bodies; a connection the service closes is opened
//       again at once. After SECONDS prints "opened K" (connections opened in all) and
//       "open K" (still open).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../e2e/http2_frame.hpp"

namespace {

using qh::e2e::h2_frame;

using Clock = std::chrono::steady_clock;

int g_port = 0;

long long ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A blocking connect (the listen queue answers at once), then non-blocking.
int connect_to_service() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(g_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      return false;
    }
  }
  return true;
}

int starts(int n, const std::string& path, int seconds) {
  const auto t0 = Clock::now();
  const std::string body = "{\"path\":\"" + path + "\",\"arg\":\"\"}";
  const std::string request = "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  struct Conn {
    int fd;
    Clock::time_point sent;
    std::string got;
    long long done_ms = -1;
  };
  std::vector<Conn> conns;
  for (int i = 0; i < n; ++i) {
    const int fd = connect_to_service();
    if (fd >= 0 && send_all(fd, request)) conns.push_back({fd, Clock::now(), {}, -1});
  }
  const auto deadline = t0 + std::chrono::seconds(seconds);
  std::size_t open = conns.size();
  while (open > 0 && Clock::now() < deadline) {
    std::vector<pollfd> polls;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (conns[i].done_ms < 0) {
        polls.push_back({conns[i].fd, POLLIN, 0});
        which.push_back(i);
      }
    }
    ::poll(polls.data(), polls.size(), 100);
    for (std::size_t k = 0; k < polls.size(); ++k) {
      if (polls[k].revents == 0) continue;
      Conn& c = conns[which[k]];
      char buf[4096];
      const ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
      if (got > 0) {
        c.got.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        c.done_ms = ms_since(c.sent);
        --open;
      }
    }
  }
  for (Conn& c : conns) {
    const std::size_t end = c.got.find("\r\n\r\n");
    if (c.done_ms < 0 || end == std::string::npos) {
      std::printf("noreply\n");
    } else {
      std::printf("reply %lld %s\n", c.done_ms, c.got.substr(end + 4).c_str());
    }
    ::close(c.fd);
  }
  return 0;
}

// GET TARGET on `stream`, its header block in HPACK without the dynamic table: :method GET (static
// 2), :scheme http (static 6), :path and :authority as literals with indexed names (4, 1).
std::string get_request(std::uint32_t stream, const std::string& target) {
  std::string block = "\x82\x86";
  block.push_back('\x04');
  block.push_back(static_cast<char>(target.size()));
  block += target;
  block.push_back('\x01');
  block.push_back(static_cast<char>(9));
  block += "127.0.0.1";
  return h2_frame(0x1, 0x5 /* END_STREAM | END_HEADERS */, stream, block);
}

int h2hold(int n, int seconds, const std::string& target, int period_ms) {
  const auto t0 = Clock::now();
  // The preface and SETTINGS_INITIAL_WINDOW_SIZE (4) = 0: no stream's reply body can be sent.
  const std::string opening = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                              h2_frame(0x4, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));
  struct Conn {
    int fd = -1;
    std::uint32_t next_stream = 1;
    Clock::time_point next_request;
  };
  std::vector<Conn> conns(static_cast<std::size_t>(n));
  long long opened = 0;
  auto open_one = [&](Conn& c) {
    c.fd = connect_to_service();
    c.next_stream = 1;
    c.next_request = Clock::now();
    if (c.fd >= 0) {
      ++opened;
      if (!send_all(c.fd, opening)) {
        ::close(c.fd);
        c.fd = -1;
      }
    }
  };
  for (Conn& c : conns) open_one(c);
  const auto deadline = t0 + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    std::vector<pollfd> polls;
    for (Conn& c : conns) {
      if (c.fd < 0) open_one(c);
      if (c.fd < 0) continue;
      if (Clock::now() >= c.next_request) {
        // Streams the service reset or refused are gone; a few more never hurt (at most 128 open).
        if (c.next_stream < (1U << 30) && !send_all(c.fd, get_request(c.next_stream, target))) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.next_stream += 2;
        c.next_request = Clock::now() + std::chrono::milliseconds(period_ms);
      }
      polls.push_back({c.fd, POLLIN, 0});
    }
    ::poll(polls.data(), polls.size(), std::min(period_ms, 50));
    for (const pollfd& p : polls) {
      if (p.revents == 0) continue;
      char buf[16384];
      const ssize_t got = ::recv(p.fd, buf, sizeof buf, 0);  // frames the window lets through
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        for (Conn& c : conns) {
          if (c.fd == p.fd) {
            ::close(c.fd);
            c.fd = -1;
          }
        }
      }
    }
  }
  int open = 0;
  for (Conn& c : conns) {
    if (c.fd >= 0) {
      ++open;
      ::close(c.fd);
    }
  }
  std::printf("opened %lld\nopen %d\n", opened, open);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: hostile-client PORT starts N PATH SECONDS | PORT h2hold N SECONDS TARGET PERIOD_MS\n");
    return 2;
  }
  raise_descriptor_limit();
  g_port = std::atoi(argv[1]);
  const std::string mode = argv[2];
  if (mode == "starts" && argc == 6) return starts(std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
  if (mode == "h2hold" && argc == 7) return h2hold(std::atoi(argv[3]), std::atoi(argv[4]), argv[5], std::atoi(argv[6]));
  std::fprintf(stderr, "hostile-client: bad arguments\n");
  return 2;
}
