// Times the log-capture figure of bench/run from the client's side, without a process per request.
//
//   time_log_capture PORT PROGRAM ARG LAST_LINE
//
// On one keep-alive connection to 127.0.0.1:PORT: POST /start {"path": PROGRAM, "arg": ARG}, then
// GET /logs every millisecond until the reply ends with LAST_LINE and its line end. Prints the
// seconds from just before the start request to the reply that showed it, and writes that last
// GET /logs body to file descriptor 3 when it is open (bench/run keeps it to check that no line
// was lost). Gives up after 60 seconds. Only the loopback address is used.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "loopback.hpp"

namespace {

int g_fd = -1;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "time_log_capture: %s\n", what.c_str());
  std::exit(1);
}

void send_all(const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::write(g_fd, data.data() + sent, data.size() - sent);
    if (n <= 0) fail("write failed");
    sent += static_cast<std::size_t>(n);
  }
}

// Reads one reply with a content-length body; returns the body.
std::string read_reply(std::string& pending) {
  for (;;) {
    const std::size_t head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = pending.substr(0, head_end);
      for (char& c : head) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (head.compare(0, 12, "http/1.1 200") != 0) fail("reply was not 200: " + head.substr(0, 40));
      const std::size_t at = head.find("content-length:");
      if (at == std::string::npos) fail("reply without content-length");
      const std::size_t length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
      if (pending.size() >= head_end + 4 + length) {
        std::string body = pending.substr(head_end + 4, length);
        pending.erase(0, head_end + 4 + length);
        return body;
      }
    }
    char buffer[65536];
    const ssize_t n = ::read(g_fd, buffer, sizeof buffer);
    if (n <= 0) fail("connection closed");
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string json_string(const char* s) {
  std::string out = "\"";
  for (; *s != '\0'; ++s) {
    if (*s == '"' || *s == '\\') out.push_back('\\');
    out.push_back(*s);
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT PROGRAM ARG LAST_LINE\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  if (port <= 0 || port > 65535) fail("bad port");
  const std::string last = std::string(argv[4]) + "\n";

  g_fd = connect_loopback(port);
  if (g_fd < 0) {
    fail("cannot connect to 127.0.0.1:" + std::to_string(port));
  }
  const int one = 1;
  ::setsockopt(g_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string body = "{\"path\":" + json_string(argv[2]) + ",\"arg\":" + json_string(argv[3]) + "}";
  const std::string start = "POST /start HTTP/1.1\r\n" + host +
                            "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string logs = "GET /logs HTTP/1.1\r\n" + host + "\r\n";

  std::string pending;
  const auto t0 = std::chrono::steady_clock::now();
  send_all(start);
  const std::string started = read_reply(pending);
  if (!started.empty()) fail("start refused or failed: " + started.substr(0, 200));
  const auto deadline = t0 + std::chrono::seconds(60);
  for (;;) {
    send_all(logs);
    const std::string text = read_reply(pending);
    const auto now = std::chrono::steady_clock::now();
    if (text.size() >= last.size() && text.compare(text.size() - last.size(), last.size(), last) == 0) {
      std::printf("%.6f\n", std::chrono::duration<double>(now - t0).count());
      if (::fcntl(3, F_GETFD) != -1) (void)!::write(3, text.data(), text.size());
      return 0;
    }
    if (now > deadline) fail("the last line did not show within 60 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
