// Feeds arbitrary bytes, as one client connection, through the HTTP/1 connection logic over an
// in-memory stream, down to the real route table (with handlers that do nothing) and back.
// Any crash, hang or sanitizer report is a finding.
#include <boost/beast/_experimental/test/stream.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "service/hub/http1_connection.hpp"

namespace qh::hub::http1 {

template <>
struct StreamOps<boost::beast::test::stream> {
  static void arm(boost::beast::test::stream&) {}
  static void disarm(boost::beast::test::stream&) {}
  static void close(boost::beast::test::stream& s) { s.close(); }
};

}  // namespace qh::hub::http1

namespace {

std::shared_ptr<qh::hub::ServeContext> context() {
  static const auto ctx = std::make_shared<qh::hub::ServeContext>(
      qh::hub::Handlers{
          [](qh::hub::StartParams p) { return p.arg; },
          [] { return std::string(); },
          [] { return std::string("logs\n"); },
      },
      1);
  return ctx;
}

qh::hub::awaitable<void> serve(boost::beast::test::stream stream, std::string initial) {
  qh::hub::http1::Http1Connection<boost::beast::test::stream> connection(std::move(stream), context());
  co_await connection.serve(std::move(initial));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  boost::beast::test::stream server(io);
  boost::beast::test::stream client(io);
  server.connect(client);
  // The first bytes arrive with the protocol check, the rest through the stream; where the input
  // is split is chosen by its first byte.
  const std::size_t split = size > 0 ? data[0] % (size + 1) : 0;
  const std::string initial(reinterpret_cast<const char*>(data), split);
  server.append(std::string_view(reinterpret_cast<const char*>(data) + split, size - split));
  client.close();  // the client has said everything: the server then sees the end of the stream
  boost::asio::co_spawn(io, serve(std::move(server), initial), boost::asio::detached);
  io.run();
  return 0;
}
