// Holds the lean HTTP/1 head parse to Beast's parser, which the HTTP/1 layer uses for every head
// the lean parse leaves to it: wherever the lean parse says `parsed`, Beast must accept the same
// head, end it at the same byte and read the same routing inputs from it; wherever it says
// `incomplete`, Beast must be waiting for more too, not refusing what has come. Any difference
// aborts.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/ascii.hpp"
#include "protocol/http1_head.hpp"

namespace {

namespace http = boost::beast::http;

// The HTTP/1 layer's own limit for a head (transport/http1_connection.cpp).
constexpr std::size_t kHeadBufferLimit = 408 * 1024;

[[noreturn]] void differ(const char* what) {
  std::fprintf(stderr, "lean and Beast heads differ: %s\n", what);
  std::abort();
}

std::optional<std::string_view> field(const http::request<http::empty_body>& req, http::field name) {
  const auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qh::protocol::Http1Head lean;
  const qh::protocol::Http1HeadOutcome outcome = qh::protocol::parse_http1_head(bytes, lean);
  if (outcome == qh::protocol::Http1HeadOutcome::fallback) return 0;

  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeadBufferLimit);
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::beast::error_code ec;
  const std::size_t used = size == 0 ? 0 : parser.put(boost::asio::buffer(data, size), ec);

  if (outcome == qh::protocol::Http1HeadOutcome::incomplete) {
    if (size != 0 && ec != http::error::need_more) differ("Beast ended or refused a head the lean parse waits for");
    return 0;
  }
  if (ec || !parser.is_header_done()) differ("Beast refused or did not finish a head the lean parse took");
  if (used != lean.length) differ("head length");
  const auto& req = parser.get();
  if (std::string_view(req.method_string().data(), req.method_string().size()) != lean.method) differ("method");
  if (std::string_view(req.target().data(), req.target().size()) != lean.target) differ("target");
  if (static_cast<int>(req.version()) != lean.version) differ("version");
  if (req.keep_alive() != lean.keep_alive) differ("keep-alive");
  if (field(req, http::field::host) != lean.host) differ("host");
  if (field(req, http::field::content_type) != lean.content_type) differ("content type");
  if (field(req, http::field::origin).has_value() != lean.has_origin) differ("origin");
  if (field(req, http::field::expect) != lean.expect) differ("expect");
  // What the layer derives from them: 100-continue and the body's framing.
  if (qh::ascii_iequals(req[http::field::expect], "100-continue") !=
      (lean.expect && qh::ascii_iequals(*lean.expect, "100-continue"))) {
    differ("100-continue");
  }
  if (parser.chunked()) differ("chunked");
  const auto length = parser.content_length();
  if (length.has_value() != lean.content_length.has_value() || (length && *length != *lean.content_length)) {
    differ("content length");
  }
  if ((req.method() == http::verb::head) != (lean.method == "HEAD")) differ("HEAD");
  return 0;
}
