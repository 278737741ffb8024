// Feeds arbitrary bytes into the HTTP/1 layer over an in-memory stream, with the real route table
// (and handlers that do nothing), and takes whatever it answers. The input arrives in reads of a
// size its first byte chooses, part of it as the bytes already read while looking for the
// HTTP/2 preface. Then the whole input is served at once twice, with common heads read by the
// lean parse and with every head read by Beast's parser: the replies must be the same bytes,
// dates aside. (In smaller reads they may differ where Beast's own reply depends on how the bytes
// arrive: a start line that ends in a bare LF is refused when it comes whole, and waited on for a
// blank line when it comes in pieces. The lean parse hands Beast what it has buffered in one
// piece, as a client's single write could have.) Any difference, crash, hang or sanitizer report
// is a finding.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_router.hpp"
#include "transport/http1_connection.hpp"

namespace {

namespace asio = qh::transport::asio;

std::shared_ptr<qh::transport::ServeContext> context() {
  static const auto ctx = std::make_shared<qh::transport::ServeContext>(qh::fuzz::idle_handlers(), 1);
  return ctx;
}

// What the layer answers to `data`, delivered in reads of `read_size` bytes, the first of them as
// the bytes already read while looking for the HTTP/2 preface, and answered in writes of at most
// as many bytes.
std::string serve(std::string_view data, std::size_t read_size) {
  const std::size_t initial = std::min(data.size(), read_size);
  asio::io_context io;
  qh::transport::Http1Stream server(io);
  qh::transport::Http1Stream client(io);
  server.connect(client);
  server.read_size(read_size);
  server.write_size(read_size);  // a reply that takes more than one write, as a slow reader's would
  server.append(data.substr(initial));
  client.close();  // the client has said everything: the server reads the end of the stream next
  asio::co_spawn(io,
                 qh::transport::serve_http1(std::move(server), std::string(data.substr(0, initial)), context(),
                                      context()->held->enter(io.get_executor()),
                                      std::chrono::steady_clock::time_point::max()),
                 asio::detached);
  io.run();
  return std::string(client.str());
}

// The replies with each date header's value blanked: the two runs may straddle a second.
std::string without_dates(std::string replies) {
  static constexpr std::string_view kDate = "\r\ndate: ";
  for (std::size_t at = replies.find(kDate); at != std::string::npos; at = replies.find(kDate, at + 1)) {
    const std::size_t end = replies.find("\r\n", at + kDate.size());
    if (end == std::string::npos) break;
    replies.replace(at + kDate.size(), end - at - kDate.size(), "-");
  }
  return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t read_size = 1 + data[0] % 64 * 37;  // 1 to 2,332 bytes per read
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  qh::transport::kLeanHeadParse = true;
  serve(input, read_size);
  const std::size_t whole = std::max<std::size_t>(input.size(), 1);
  const std::string lean = without_dates(serve(input, whole));
  qh::transport::kLeanHeadParse = false;
  const std::string general = without_dates(serve(input, whole));
  if (lean != general) {
    std::fprintf(stderr, "the lean head parse changed the replies\n--- lean:\n%.2000s\n--- Beast:\n%.2000s\n",
                 lean.c_str(), general.c_str());
    std::abort();
  }
  return 0;
}
