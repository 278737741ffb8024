#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "protocol/http1_head.hpp"

namespace qh::protocol {

// Found by argument-dependent lookup, so outcomes print by name in failures.
static std::ostream& operator<<(std::ostream& os, Http1HeadOutcome outcome) {
  using Outcome = Http1HeadOutcome;
  switch (outcome) {
    case Outcome::incomplete: return os << "incomplete";
    case Outcome::parsed: return os << "parsed";
    case Outcome::fallback: return os << "fallback";
  }
  return os;
}

namespace {

TEST(Http1Head, TableOfHeads) {
  using Outcome = Http1HeadOutcome;
  using namespace std::string_literals;
  // What a parsed head must say; `length` 0 stands for the whole input.
  struct Fields {
    std::string_view method = "GET";
    std::string_view target = "/ping";
    int version = 11;
    bool keep_alive = true;
    std::optional<std::string_view> host;
    std::optional<std::string_view> content_type;
    std::optional<std::string_view> expect;
    bool has_origin = false;
    std::optional<std::uint64_t> content_length;
    std::size_t length = 0;
  };
  struct Case {
    std::string input;
    Outcome outcome;
    Fields fields{};
  };
  const std::string kPing = "GET /ping HTTP/1.1\r\n";
  const Case cases[] = {
      // Common heads, and what they say.
      {kPing + "\r\n", Outcome::parsed},
      {kPing + "Host: 127.0.0.1:47890\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n", Outcome::parsed,
       {.host = "127.0.0.1:47890"}},
      {"GET /ping HTTP/1.0\r\n\r\n", Outcome::parsed, {.version = 10, .keep_alive = false}},
      {"GET /ping HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", Outcome::parsed, {.version = 10}},
      {"GET /ping HTTP/1.0\r\nConnection: close, keep-alive\r\n\r\n", Outcome::parsed, {.version = 10}},
      {kPing + "connection: CLOSE\r\n\r\n", Outcome::parsed, {.keep_alive = false}},
      {kPing + "Connection: keep-alive,close\r\n\r\n", Outcome::parsed, {.keep_alive = false}},
      {kPing + "Connection: te , closed\r\n\r\n", Outcome::parsed},
      {"HEAD /logs?x=1 HTTP/1.1\r\nHOST:\r\n\r\n", Outcome::parsed,
       {.method = "HEAD", .target = "/logs?x=1", .host = ""}},
      {"head http://localhost/ping HTTP/1.1\r\n\r\n", Outcome::parsed,
       {.method = "head", .target = "http://localhost/ping"}},
      {"POST /start HTTP/1.1\r\nContent-Type: \t application/json; charset=utf-8 \t\r\nOrigin: null\r\n"
       "Expect: 100-continue\r\nContent-Length: 0012\r\n\r\n{\"path\":\"x\",\"arg\"",
       Outcome::parsed,
       {.method = "POST", .target = "/start", .content_type = "application/json; charset=utf-8",
        .expect = "100-continue", .has_origin = true, .content_length = 12, .length = 133}},
      {kPing + "Origin: a\r\norigin: b\r\nContent-Length: 0\r\nX-Tab:\ta\tb\r\n\r\n", Outcome::parsed,
       {.has_origin = true, .content_length = 0}},
      {kPing + "\r\n" + kPing + "\r\n", Outcome::parsed, {.length = kPing.size() + 2}},

      // Not all there yet.
      {"", Outcome::incomplete},
      {"GET /pi", Outcome::incomplete},
      {"GET /ping HTTP/1.", Outcome::incomplete},
      {kPing + "Host: 127.0.0.1\r", Outcome::incomplete},
      // Whether the line goes on (folding) is known only from the next byte.
      {kPing + "Host: 127.0.0.1\r\n", Outcome::incomplete},
      {kPing + "\r", Outcome::incomplete},

      // Left to the general parser.
      {kPing + "X-Folded: a\r\n b\r\n\r\n", Outcome::fallback},
      {kPing + "X-Folded: a\r\n\tb\r\n\r\n", Outcome::fallback},
      {"POST /start HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", Outcome::fallback},
      {kPing + "transfer-encoding: gzip\r\n\r\n", Outcome::fallback},
      {kPing + "Upgrade: h2c\r\nConnection: Upgrade\r\n\r\n", Outcome::fallback},
      {kPing + "Proxy-Connection: close\r\n\r\n", Outcome::fallback},
      {kPing + "Content-Length: 1\r\nContent-Length: 1\r\n\r\n", Outcome::fallback},
      {kPing + "Content-Length: 1, 1\r\n\r\n", Outcome::fallback},
      {kPing + "Content-Length: -1\r\n\r\n", Outcome::fallback},
      {kPing + "Content-Length: 1 2\r\n\r\n", Outcome::fallback},
      {kPing + "Content-Length:\r\n\r\n", Outcome::fallback},
      {kPing + "Content-Length: 1234567890123456789\r\n\r\n", Outcome::fallback},
      {kPing + "Host: a\r\nHost: b\r\n\r\n", Outcome::fallback},
      {kPing + "Content-Type: a\r\ncontent-type: b\r\n\r\n", Outcome::fallback},
      {kPing + "Expect: 100-continue\r\nExpect: x\r\n\r\n", Outcome::fallback},
      {kPing + "Connection: close\r\nConnection: close\r\n\r\n", Outcome::fallback},
      {kPing + "Connection: close,\r\n\r\n", Outcome::fallback},
      {kPing + "Connection:\r\n\r\n", Outcome::fallback},
      {kPing + "Connection: keep alive\r\n\r\n", Outcome::fallback},
      {"GET /ping HTTP/1.1\n\r\n", Outcome::fallback},
      {kPing + "Host: a\nX: b\r\n\r\n", Outcome::fallback},
      {kPing + "Host: a\rX: b\r\n\r\n", Outcome::fallback},
      {kPing + "\n", Outcome::fallback},
      {kPing + "\r\r\n", Outcome::fallback},
      {"GET  /ping HTTP/1.1\r\n\r\n", Outcome::fallback},
      {"GET /ping  HTTP/1.1\r\n\r\n", Outcome::fallback},
      {" GET /ping HTTP/1.1\r\n\r\n", Outcome::fallback},
      {"GET\t/ping HTTP/1.1\r\n\r\n", Outcome::fallback},
      {"GET /ping HTTP/1.1 \r\n\r\n", Outcome::fallback},
      {"\r\nGET /ping HTTP/1.1\r\n\r\n", Outcome::fallback},
      {kPing + "Host : a\r\n\r\n", Outcome::fallback},
      {kPing + " Host: a\r\n\r\n", Outcome::fallback},
      {kPing + ": a\r\n\r\n", Outcome::fallback},
      {"G(T /ping HTTP/1.1\r\n\r\n", Outcome::fallback},
      {kPing + "Ho@st: a\r\n\r\n", Outcome::fallback},
      {kPing + "Host\0: a\r\n\r\n"s, Outcome::fallback},
      {kPing + "X: a\x01" "b\r\n\r\n", Outcome::fallback},
      {kPing + "X: a\x7f\r\n\r\n", Outcome::fallback},
      {kPing + "Host: caf\xc3\xa9\r\n\r\n", Outcome::fallback},
      {"GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", Outcome::fallback},
      {"GET /ping\r\n\r\n", Outcome::fallback},
      {"GET /ping HTTP/1.2\r\n\r\n", Outcome::fallback},
      {"GET /ping HTTP/2.0\r\n\r\n", Outcome::fallback},
      {"GET /ping HTTP/0.9\r\n\r\n", Outcome::fallback},
      {"GET /ping http/1.1\r\n\r\n", Outcome::fallback},
      {"GET /ping HTTP/1.10\r\n\r\n", Outcome::fallback},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Outcome::fallback},
      // Too long for a lean parse, whole or not.
      {kPing + "X-Long: " + std::string(kLeanHeadLimit, 'a') + "\r\n\r\n", Outcome::fallback},
      {kPing + "X-Long: " + std::string(kLeanHeadLimit, 'a'), Outcome::fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input.substr(0, 120)));
    Http1Head head;
    const Outcome outcome = parse_http1_head(c.input, head);
    EXPECT_EQ(outcome, c.outcome);
    if (outcome != Outcome::parsed || c.outcome != Outcome::parsed) continue;
    const Fields& want = c.fields;
    EXPECT_EQ(head.method, want.method);
    EXPECT_EQ(head.target, want.target);
    EXPECT_EQ(head.version, want.version);
    EXPECT_EQ(head.keep_alive, want.keep_alive);
    EXPECT_EQ(head.host, want.host);
    EXPECT_EQ(head.content_type, want.content_type);
    EXPECT_EQ(head.expect, want.expect);
    EXPECT_EQ(head.has_origin, want.has_origin);
    EXPECT_EQ(head.content_length, want.content_length);
    EXPECT_EQ(head.length, want.length == 0 ? c.input.size() : want.length);
  }
}

// A head that arrives a byte at a time is incomplete at every step before its end.
TEST(Http1Head, IncompleteUntilTheLastByte) {
  using Outcome = Http1HeadOutcome;
  const std::string input = "GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n";
  Http1Head head;
  for (std::size_t n = 0; n < input.size(); ++n) {
    ASSERT_EQ(parse_http1_head(std::string_view(input).substr(0, n), head), Outcome::incomplete) << n;
  }
  EXPECT_EQ(parse_http1_head(input, head), Outcome::parsed);
}

}  // namespace
}  // namespace qh::protocol
