#include "service/hub/http1_connection.hpp"

namespace qh::hub {

awaitable<void> serve_http1(tcp::socket socket, std::string initial, std::shared_ptr<ServeContext> ctx) {
  http1::Http1Connection<boost::beast::tcp_stream> connection(boost::beast::tcp_stream(std::move(socket)),
                                                              std::move(ctx));
  co_await connection.serve(std::move(initial));
}

}  // namespace qh::hub
