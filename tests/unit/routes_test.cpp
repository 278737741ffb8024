#include "protocol/routes.hpp"

#include <gtest/gtest.h>

#include "common/expected_digest.hpp"

namespace qh::protocol {
namespace {

Rejection make(RejectionKind kind, int status) { return {kind, status, std::to_string(status)}; }

TEST(ChooseRejection, FollowsTheFourStepRule) {
  const auto path = make(RejectionKind::path_mismatch, 404);
  const auto method = make(RejectionKind::method_mismatch, 405);
  const auto media = make(RejectionKind::unsupported_content_type, 415);
  const auto read = make(RejectionKind::body_read_failure, 400);
  const auto decode = make(RejectionKind::body_decode_failure, 400);
  struct Case {
    const Rejection& kept;
    const Rejection& next;
    const Rejection& expected;
  };
  const Case cases[] = {
      {path, method, method},    // a path mismatch gives way to anything
      {method, path, method},    // ... and never replaces what is kept
      {path, path, path},
      {method, media, media},    // a method mismatch gives way to a gate's own rejection
      {media, method, media},
      {method, method, method},  // equal kinds: the later one, but they are alike
      {read, media, media},      // otherwise the higher status
      {media, decode, media},
      {read, decode, decode},    // equal status: the later one
      {decode, read, read},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(&choose_rejection(c.kept, c.next) == &c.next ? c.next.text : c.kept.text, c.expected.text)
        << c.kept.text << " then " << c.next.text;
    EXPECT_EQ(choose_rejection(c.kept, c.next).kind, c.expected.kind);
  }
}

TEST(FirstPathSegment, TakesTheRawFirstSegment) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/ping", "ping"},         {"/ping/", "ping"},          {"/ping/a/b", "ping"},
      {"/ping?x=1", "ping"},     {"/ping/anything?x=1", "ping"}, {"//ping", ""},
      {"/Ping", "Ping"},         {"/", ""},                   {"", ""},
      {"/pi%6Eg", "pi%6Eg"},     {"/?ping", ""},              {"ping", "ping"},
      {"http://127.0.0.1:47890/ping/x", "ping"}, {"http://127.0.0.1:47890", ""}, {"*", "*"},
      {"http://127.0.0.1?/ping", ""},
  };
  for (const auto& [target, segment] : cases) EXPECT_EQ(first_path_segment(target), segment) << target;
}

TEST(ContentTypeGate, AcceptsOnlyApplicationJson) {
  const std::pair<std::string_view, bool> cases[] = {
      {"application/json", true},
      {"APPLICATION/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {" application/json ", true},
      {"application/json\t;\tcharset=utf-8", true},
      {"application/json+x", true},
      {"application/vnd.x+json", false},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/", false},
      {"application", false},
      {"/json", false},
      {"", false},
      {"application/json; charset", false},
      {"application/json; charset=\"utf-8", false},
      {"application/json\x01", false},
      {"application/json; x=\xc3\xa9", false},
      {"application /json", false},
  };
  for (const auto& [value, accepted] : cases) EXPECT_EQ(content_type_accepted(value), accepted) << value;
}

class RouterTest : public ::testing::Test {
 protected:
  Router router{Handlers{
      [this](StartParams p, const protocol::RequestOrigin&) {
        started = p;
        return std::string("started");
      },
      [](const protocol::RequestOrigin&) { return std::string("stopped"); },
      [] { return std::make_shared<const std::string>("a\n"); },
  }};
  std::optional<StartParams> started;
};

TEST_F(RouterTest, RepliesAsTheTableSays) {
  const std::string digest(expected_digest);
  const std::string json = R"({"path":"p","arg":"a"})";
  struct Case {
    std::string_view method, target;
    std::optional<std::string_view> content_type;
    std::string body;
    int status;
    std::string_view content_type_out;
    std::string reply;
  };
  const Case cases[] = {
      {"GET", "/ping", {}, "", 200, kTextPlainUtf8, digest},
      {"GET", "/ping/", {}, "", 200, kTextPlainUtf8, digest},
      {"GET", "/ping/anything?x=1", {}, "", 200, kTextPlainUtf8, digest},
      {"GET", "/ping", "text/html", "ignored", 200, kTextPlainUtf8, digest},
      {"POST", "/ping", {}, "", 405, kTextPlainUtf8, "HTTP method not allowed"},
      {"GET", "/start", {}, "", 405, kTextPlainUtf8, "HTTP method not allowed"},
      {"GET", "/stop", {}, "", 405, kTextPlainUtf8, "HTTP method not allowed"},
      {"POST", "/logs", {}, "", 405, kTextPlainUtf8, "HTTP method not allowed"},
      {"GET", "/", {}, "", 405, kTextPlainUtf8, "HTTP method not allowed"},
      {"GET", "/nothing", {}, "", 405, kTextPlainUtf8, "HTTP method not allowed"},
      {"POST", "/nothing", {}, "", 405, kTextPlainUtf8, "HTTP method not allowed"},
      {"PUT", "/ping", {}, "", 405, kTextPlainUtf8, "HTTP method not allowed"},
      {"HEAD", "/ping", {}, "", 405, kTextPlainUtf8, "HTTP method not allowed"},
      {"GET", "/PING", {}, "", 405, kTextPlainUtf8, "HTTP method not allowed"},
      {"GET", "//ping", {}, "", 405, kTextPlainUtf8, "HTTP method not allowed"},
      {"get", "/ping", {}, "", 405, kTextPlainUtf8, "HTTP method not allowed"},
      {"POST", "/start", "text/plain", json, 415, kTextPlainUtf8,
       "The request's content-type is not supported"},
      {"POST", "/start", {}, json, 200, kTextPlainUtf8, "started"},
      {"POST", "/start/x?y", "application/json; charset=utf-8", json, 200, kTextPlainUtf8, "started"},
      {"POST", "/start", {}, "", 400, kTextPlainUtf8,
       "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
      {"POST", "/start", {}, std::string(kStartBodyLimit + 1, ' '), 413, kTextPlainUtf8,
       "Request body read error: body limit exceeded"},
      {"POST", "/stop", "text/plain", "whatever", 200, kTextPlainUtf8, "stopped"},
      {"GET", "/logs", {}, "", 200, kTextPlain, "a\n"},
  };
  for (const Case& c : cases) {
    const Reply reply = router.serve({c.method, c.target, c.content_type}, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.content_type, c.content_type_out) << c.method << " " << c.target;
    EXPECT_EQ(reply.text(), c.reply) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, HandsTheDecodedBodyToTheStartHandler) {
  router.serve({"POST", "/start", std::nullopt}, R"({"arg":"x y","path":"C:\\p.exe"})");
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, (StartParams{"C:\\p.exe", "x y"}));
}

}  // namespace
}  // namespace qh::protocol

namespace qh::protocol {
namespace {

TEST(HostGate, AcceptsOnlyLoopbackNames) {
  const std::pair<std::string_view, bool> cases[] = {
      {"127.0.0.1", true},       {"127.0.0.1:47890", true}, {"localhost", true},
      {"LOCALHOST:47890", true}, {"[::1]", true},           {"[::1]:47890", true},
      {"evil.example", false},   {"evil.example:47890", false}, {"127.0.0.2", false},
      {"localhost.", false},     {"127.0.0.1:", false},     {"127.0.0.1:x", false},
      {"localhost.evil.example", false}, {"", false},        {"::1", false},
  };
  for (const auto& [host, accepted] : cases) EXPECT_EQ(host_is_loopback(host), accepted) << host;
}

TEST_F(RouterTest, RefusesBrowserOriginsAndForeignHostsBeforeAnyRoute) {
  struct Case {
    RequestHead head;
    int status;
  };
  const Case cases[] = {
      {{"GET", "/ping", {}, "127.0.0.1:47890", false}, 200},
      {{"GET", "/ping", {}, {}, false}, 200},
      {{"GET", "/ping", {}, "localhost", true}, 403},
      {{"POST", "/start", {}, "127.0.0.1", true}, 403},
      {{"GET", "/ping", {}, "rebound.example:47890", false}, 403},
      {{"POST", "/nothing", {}, "rebound.example", false}, 403},
      // An empty Host names no host at all.
      {{"GET", "/ping", {}, "", false}, 200},
      // An absolute-form target names its host in its authority, whatever the Host says.
      {{"GET", "http://evil.example/ping", {}, "127.0.0.1", false}, 403},
      {{"GET", "http://evil.example:47890/ping", {}, {}, false}, 403},
      {{"POST", "http://127.0.0.1@evil.example/stop", {}, "127.0.0.1", false}, 403},
      {{"GET", "HTTP://evil.example?/ping", {}, "", false}, 403},
      {{"GET", "http:///ping", {}, "127.0.0.1", false}, 403},
      {{"GET", "http://127.0.0.1:47890/ping", {}, "127.0.0.1", false}, 200},
      {{"GET", "http://evil.example@localhost/ping", {}, {}, false}, 200},
  };
  for (const Case& c : cases) {
    const Reply reply = router.serve(c.head, R"({"path":"p","arg":"a"})");
    EXPECT_EQ(reply.status, c.status) << c.head.target << " host " << c.head.host.value_or("-");
    if (c.status == 403) {
      EXPECT_FALSE(reply.body.empty());
    }
  }
  EXPECT_FALSE(started) << "no handler runs for a refused request";
}

}  // namespace
}  // namespace qh::protocol
