// Holds idle HTTP/1.1 keep-alive connections open, for the memory figure of bench/run.
//
//   hold_connections PORT COUNT SECONDS
//
// Opens COUNT connections to 127.0.0.1:PORT, sends one "GET /ping" on each and reads its whole
// reply, so that every connection has served a request and is waiting for the next one. Then it
// prints "ready" and keeps them open until it is signalled or SECONDS have passed (the alarm ends
// it and the kernel closes them). Only the loopback address is ever connected to.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "loopback.hpp"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

// Reads one reply: the head, then as many body bytes as content-length announces.
bool read_reply(int fd) {
  std::string got;
  char buffer[4096];
  for (;;) {
    const std::size_t head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      std::string lower(got.substr(0, head_end));
      for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (const auto at = lower.find("content-length:"); at != std::string::npos) {
        length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
      }
      if (got.size() >= head_end + 4 + length) return got.compare(0, 12, "HTTP/1.1 200") == 0;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT COUNT SECONDS\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  if (port <= 0 || port > 65535 || count <= 0 || count > 10000 || seconds <= 0 || seconds > 600) {
    std::fprintf(stderr, "hold_connections: PORT 1-65535, COUNT 1-10000, SECONDS 1-600\n");
    return 2;
  }

  const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";

  std::vector<int> sockets;
  sockets.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int fd = connect_loopback(port);
    if (fd < 0) fail("connect");
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) fail("write");
    if (!read_reply(fd)) {
      std::fprintf(stderr, "hold_connections: connection %d got no 200 reply\n", i + 1);
      return 1;
    }
    sockets.push_back(fd);
  }
  std::printf("ready\n");
  std::fflush(stdout);

  ::alarm(static_cast<unsigned>(seconds));  // SIGALRM's default action ends the process
  for (;;) ::pause();
}
