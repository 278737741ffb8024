// Feeds arbitrary bytes into the HTTP/1 layer over an in-memory stream, with the real route table
// (and handlers that do nothing), and takes whatever it answers. The input arrives in reads of a
// size its first byte chooses, part of it as the bytes already read while looking for the
// HTTP/2 preface. Any crash, hang or sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <chrono>
#include <string>

#include "fuzz/fuzz_router.hpp"
#include "transport/http1_connection.hpp"

namespace {

namespace asio = qh::hub::asio;

std::shared_ptr<qh::hub::ServeContext> context() {
  static const auto ctx = std::make_shared<qh::hub::ServeContext>(qh::fuzz::idle_handlers(), 1);
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t read_size = 1 + data[0] % 64 * 37;  // 1 to 2,332 bytes per read
  ++data;
  --size;
  const std::size_t initial = std::min<std::size_t>(size, read_size);

  asio::io_context io;
  qh::hub::Http1Stream server(io);
  qh::hub::Http1Stream client(io);
  server.connect(client);
  server.read_size(read_size);
  server.append(std::string_view(reinterpret_cast<const char*>(data) + initial, size - initial));
  client.close();  // the client has said everything: the server reads the end of the stream next
  asio::co_spawn(io,
                 qh::hub::serve_http1(std::move(server),
                                      std::string(reinterpret_cast<const char*>(data), initial), context(),
                                      context()->held->enter(io.get_executor()),
                                      std::chrono::steady_clock::time_point::max()),
                 asio::detached);
  io.run();
  return 0;
}
