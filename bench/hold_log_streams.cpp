// Asks for the logs on many HTTP/2 streams of one connection and never reads a byte of the replies,
// for the memory figure of bench/limits.
//
//   hold_log_streams PORT STREAMS SECONDS
//
// Opens one connection to 127.0.0.1:PORT with prior knowledge, sends the preface, empty settings
// and STREAMS requests "GET /logs" (each ending its stream), then prints "ready" and keeps the
// connection open, unread, until it is signalled or SECONDS have passed. Only the loopback address
// is ever connected to.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "loopback.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

// A HEADERS frame with END_STREAM and END_HEADERS for GET /logs, in HPACK's static-table forms.
std::string logs_request(std::uint32_t stream_id) {
  std::string block;
  block += '\x82';  // :method GET
  block += '\x86';  // :scheme http
  block += '\x41';  // :authority, literal value
  block += '\x09';
  block += "127.0.0.1";
  block += '\x44';  // :path, literal value
  block += '\x05';
  block += "/logs";
  std::string frame;
  frame += static_cast<char>(block.size() >> 16);
  frame += static_cast<char>(block.size() >> 8);
  frame += static_cast<char>(block.size());
  frame += '\x01';  // HEADERS
  frame += '\x05';  // END_STREAM | END_HEADERS
  frame += static_cast<char>(stream_id >> 24);
  frame += static_cast<char>(stream_id >> 16);
  frame += static_cast<char>(stream_id >> 8);
  frame += static_cast<char>(stream_id);
  return frame + block;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT STREAMS SECONDS\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int streams = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  if (port <= 0 || port > 65535 || streams <= 0 || streams > 1000 || seconds <= 0 || seconds > 600) {
    std::fprintf(stderr, "hold_log_streams: PORT 1-65535, STREAMS 1-1000, SECONDS 1-600\n");
    return 2;
  }
  const int fd = connect_loopback(port);
  if (fd < 0) fail("connect");

  std::string out("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  out.append(std::string("\0\0\0\x04\0\0\0\0\0", 9));  // empty SETTINGS
  for (int i = 0; i < streams; ++i) out += logs_request(static_cast<std::uint32_t>(2 * i + 1));
  for (std::size_t sent = 0; sent < out.size();) {
    const ssize_t n = ::write(fd, out.data() + sent, out.size() - sent);
    if (n <= 0) fail("write");
    sent += static_cast<std::size_t>(n);
  }
  std::printf("ready\n");
  std::fflush(stdout);

  ::alarm(static_cast<unsigned>(seconds));  // SIGALRM's default action ends the process
  for (;;) ::pause();
}
