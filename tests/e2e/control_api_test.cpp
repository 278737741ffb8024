// The control API as clients see it, over HTTP/1.1 and HTTP/2 from one table.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace qh::e2e {
namespace {

constexpr const char* kUtf8 = "text/plain; charset=utf-8";
constexpr const char* kNotAllowed = "HTTP method not allowed";

class ControlApi : public ::testing::TestWithParam<Protocol> {
 protected:
  static std::string digest() {
    static const std::string d = get(Protocol::http1, "/ping").body;
    return d;
  }
};

struct RouteCase {
  HttpRequest request;
  int status;
  const char* content_type;
  std::string body;  // "<digest>" stands for the expected digest; a trailing '*' means "begins with"
};

TEST_P(ControlApi, AnswersEachRequestAsItsRouteSays) {
  const RouteCase cases[] = {
      {{"GET", "/ping"}, 200, kUtf8, "<digest>"},
      {{"GET", "/ping/"}, 200, kUtf8, "<digest>"},
      {{"GET", "/ping/anything?x=1"}, 200, kUtf8, "<digest>"},
      {{"GET", "/ping", "text/html", "ignored"}, 200, kUtf8, "<digest>"},
      {{"POST", "/ping"}, 405, kUtf8, kNotAllowed},
      {{"GET", "/start"}, 405, kUtf8, kNotAllowed},
      {{"GET", "/stop"}, 405, kUtf8, kNotAllowed},
      {{"POST", "/logs"}, 405, kUtf8, kNotAllowed},
      {{"GET", "/"}, 405, kUtf8, kNotAllowed},
      {{"GET", "/nothing"}, 405, kUtf8, kNotAllowed},
      {{"POST", "/nothing"}, 405, kUtf8, kNotAllowed},
      {{"PUT", "/ping"}, 405, kUtf8, kNotAllowed},
      {{"DELETE", "/stop"}, 405, kUtf8, kNotAllowed},
      {{"OPTIONS", "/ping"}, 405, kUtf8, kNotAllowed},
      {{"GET", "/PING"}, 405, kUtf8, kNotAllowed},
      {{"GET", "//ping"}, 405, kUtf8, kNotAllowed},
      {{"POST", "/start", "text/plain", R"({"path":"x","arg":"y"})"}, 415, kUtf8,
       "The request's content-type is not supported"},
      {{"POST", "/start", "application/vnd.x+json", "{}"}, 415, kUtf8,
       "The request's content-type is not supported"},
      {{"POST", "/start", {}, ""}, 400, kUtf8,
       "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
      {{"POST", "/start", "application/json", "{}"}, 400, kUtf8,
       "Request body deserialize error: missing field `path` at line 1 column 2"},
      {{"POST", "/start", "application/json; charset=utf-8", "{\n}"}, 400, kUtf8,
       "Request body deserialize error: missing field `path` at line 2 column 1"},
      {{"POST", "/start", "application/json+x", R"({"path":5})"}, 400, kUtf8,
       "Request body deserialize error: invalid type: integer `5`, expected a string at line 1 column 9"},
      {{"POST", "/start", {}, R"(["only one"])"}, 400, kUtf8,
       "Request body deserialize error: invalid length 1, expected struct StartParams with 2 elements at line 1 column 12"},
      {{"POST", "/start", {}, R"({"path":"/nonexistent/file","arg":""})"}, 200, kUtf8,
       "The SHA256 hash of the program requesting execution is: . The helper program only allows "
       "execution of applications with the SHA256 hash: <digest>."},
      {{"POST", "/stop", "text/plain", "anything"}, 200, kUtf8, ""},
      {{"GET", "/logs"}, 200, "text/plain", "*"},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.target + " over " + protocol_name(GetParam()));
    const HttpReply reply = http(GetParam(), c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.count("content-type"), 1u);
    EXPECT_EQ(reply.header("content-type"), c.content_type);
    EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
    EXPECT_EQ(reply.count("server"), 0u);
    EXPECT_EQ(reply.count("allow"), 0u);
    std::string expected = std::regex_replace(c.body, std::regex("<digest>"), digest());
    if (!expected.empty() && expected.back() == '*') {
      expected.pop_back();
      EXPECT_EQ(reply.body.substr(0, expected.size()), expected);
    } else {
      EXPECT_EQ(reply.body, expected);
    }
  }
}

// What a browser sends with a page's requests to 127.0.0.1, and what DNS rebinding leaves behind.
TEST_P(ControlApi, RefusesRequestsFromWebPages) {
  const std::string json = R"({"path":"/nonexistent","arg":""})";
  const HttpRequest refused[] = {
      {"POST", "/start", "text/plain", json, {"Origin: http://evil.example"}},
      {"POST", "/start", {}, json, {"Origin: null"}},
      {"GET", "/logs", {}, {}, {"Origin: " + base_url()}},
      {"GET", "/ping", {}, {}, {"Host: rebound.example:" + std::to_string(port())}},
      {"POST", "/stop", {}, {}, {"Host: rebound.example"}},
  };
  for (const HttpRequest& r : refused) {
    const HttpReply reply = http(GetParam(), r);
    EXPECT_EQ(reply.status, 403) << r.method << " " << r.target << " " << r.extra_headers[0];
    EXPECT_EQ(reply.header("content-type"), kUtf8);
  }
  const std::string port_text = std::to_string(port());
  for (const std::string& host : {"Host: localhost:" + port_text, "Host: [::1]:" + port_text, std::string("Host: 127.0.0.1")}) {
    EXPECT_EQ(http(GetParam(), {"GET", "/ping", {}, {}, {host}}).status, 200) << host;
  }
  EXPECT_EQ(raw_exchange("GET /ping HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u) << "no Host at all";
  // The Host of HTTP/1.1 is empty for a target without an authority (RFC 9112, 3.2); an
  // absolute-form target names its host itself, and that one counts whatever the Host says.
  const std::pair<std::string, std::string> raw[] = {
      {"GET /ping HTTP/1.1\r\nHost:\r\n", "HTTP/1.1 200 "},
      {"GET http://evil.example/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n", "HTTP/1.1 403 "},
      {"POST http://127.0.0.1@evil.example:47890/stop HTTP/1.1\r\nHost: 127.0.0.1\r\n", "HTTP/1.1 403 "},
      {"GET http://127.0.0.1:47890/ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n", "HTTP/1.1 200 "},
  };
  if (GetParam() == Protocol::http1) {
    for (const auto& [head, status] : raw) {
      EXPECT_EQ(raw_exchange(head + "Connection: close\r\n\r\n").rfind(status, 0), 0u) << head;
    }
  }
}

TEST_P(ControlApi, PingIsTheExpectedDigest) {
  const HttpReply reply = get(GetParam(), "/ping");
  // The build allows its own sample program: its digest, as an independent tool computes it.
  std::string sample = service().sample_program();
  if (service().is_windows()) {  // Z:\dir\file.exe as Wine names /dir/file.exe
    sample.erase(0, 2);
    std::replace(sample.begin(), sample.end(), '\\', '/');
  }
  const CommandResult sum = run_command({"sha256sum", sample});
  ASSERT_EQ(sum.status, 0) << sum.err;
  EXPECT_EQ(reply.body, sum.out.substr(0, 64));
  EXPECT_TRUE(std::regex_match(reply.header("date"),
                               std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                          "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                                          "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
      << reply.header("date");
}

TEST_P(ControlApi, HeadGetsTheRejectionWithoutABody) {
  if (GetParam() == Protocol::http1) {
    // curl never reads a body after a HEAD reply over HTTP/1: the raw bytes tell. The next
    // reply on the connection must follow the head at once.
    const std::string bytes = raw_exchange(
        "HEAD /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 5s);
    const std::size_t head_end = bytes.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << bytes;
    const std::string head = bytes.substr(0, head_end + 4);
    EXPECT_EQ(head.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\ncontent-length: 23\r\n"), std::string::npos) << head;
    EXPECT_EQ(bytes.substr(head_end + 4, 13), "HTTP/1.1 200 ") << bytes;
    return;
  }
  const HttpReply reply = http(GetParam(), {"HEAD", "/ping"});
  EXPECT_EQ(reply.status, 405);
  EXPECT_EQ(reply.header("content-length"), "23");
  EXPECT_EQ(reply.body, "");
}

TEST_P(ControlApi, StartBodiesOverTheBoundAreRefused) {
  const std::string huge = "{\"path\":\"" + std::string(2 * 1024 * 1024, 'a') + "\",\"arg\":\"\"}";
  const HttpReply reply = post_json(GetParam(), "/start", huge);
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body.rfind("Request body read error: ", 0), 0u) << reply.body;
  EXPECT_EQ(get(GetParam(), "/ping").status, 200);
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, ControlApi, ::testing::Values(Protocol::http1, Protocol::http2),
                         [](const auto& info) { return info.param == Protocol::http1 ? "Http1" : "Http2"; });

// Exact bytes on HTTP/1.1.
TEST(Http1Wire, RepliesWithLowerCaseHeadersAndOneContentType) {
  const std::string reply = raw_exchange("GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // The head alone: the ring may hold megabytes from earlier tests, too much for std::regex.
  const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 4);
  const std::regex expected(
      "HTTP/1\\.1 200 OK\r\n"
      "content-type: text/plain\r\n"
      "content-length: [0-9]+\r\n"
      "connection: close\r\n"
      "date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n\r\n");
  EXPECT_TRUE(std::regex_match(head, expected)) << reply.substr(0, 300);
}

TEST(Http1Wire, AnswersPipelinedRequestsInOrder) {
  const std::string reply = raw_exchange(
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "POST /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc"
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::vector<std::string> statuses;
  for (std::size_t at = reply.find("HTTP/1.1 "); at != std::string::npos; at = reply.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(reply.substr(at + 9, 3));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "405", "400", "200"})) << reply;
  EXPECT_NE(reply.find("missing field `path` at line 1 column 2"), std::string::npos);
}

// Only `start` reads a body: every other request is answered once its head is complete, even
// when the body after it cannot be framed (the connection then closes) or never ends.
TEST(Http1Wire, RoutesThatIgnoreTheBodyAnswerWhateverItIs) {
  const std::pair<std::string, std::string> requests[] = {
      {"GET /ping", "HTTP/1.1 200 OK\r\n"},
      {"POST /nothing", "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"GET /logs", "HTTP/1.1 200 OK\r\n"},
  };
  const std::string bodies[] = {
      "Transfer-Encoding: chunked\r\n\r\nzz\r\nnot a chunk\r\n",
      "Content-Length: 100\r\n\r\nonly a few bytes",
  };
  for (const auto& [request, status_line] : requests) {
    for (const std::string& body : bodies) {
      // The reply is due before the body ends; a body that never ends keeps the connection open.
      const std::string reply = raw_exchange_until(request + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + body, status_line, 5s);
      EXPECT_EQ(reply.rfind(status_line, 0), 0u) << request << " with " << body << ": " << reply.substr(0, 200);
    }
  }
  // A body that frames properly is read past: the connection serves the next request.
  const std::string kept = raw_exchange(
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 5s);
  EXPECT_NE(kept.find("HTTP/1.1 405 "), std::string::npos) << kept;
}

// A head that arrives in pieces is read whole before it is answered, whether its first pieces
// looked common and the rest is not (then the general parser takes every byte so far) or it
// outgrows what is read as a common head.
TEST(Http1Wire, AnswersHeadsThatArriveInPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::string status_line;
  };
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  const Case cases[] = {
      {{"G", "ET /pi", "ng HTTP/1.1\r", "\nHost: 127.0.0.1\r\n", "Connection: close\r\n", "\r", "\n"},
       "HTTP/1.1 200 OK\r\n"},
      {{ping, "X-Folded: a\r\n", " b\r\n\r\n"}, "HTTP/1.1 200 OK\r\n"},
      {{ping, "Transfer-Encoding: chunked\r\n\r\n", "0\r\n\r\n"}, "HTTP/1.1 200 OK\r\n"},
      {{ping, "X-Long: " + std::string(9000, 'a'), "\r\n\r\n"}, "HTTP/1.1 200 OK\r\n"},
      {{ping, "Bad", " Header\r\n\r\n"}, "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    const int fd = open_connection();
    ASSERT_GE(fd, 0);
    for (const std::string& piece : c.pieces) {
      ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(30ms);
    }
    const std::string reply = read_until_quiet(fd, 5s);
    ::close(fd);
    EXPECT_EQ(reply.substr(0, c.status_line.size()), c.status_line) << c.pieces[1].substr(0, 40);
  }
}

TEST(Http1Wire, KeepsHttp10ConnectionsOnlyWhenAsked) {
  EXPECT_EQ(raw_exchange("GET /ping HTTP/1.0\r\n\r\n", 5s).find("connection: keep-alive"), std::string::npos);
  const std::string kept = raw_exchange(
      "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /ping HTTP/1.0\r\n\r\n", 5s);
  EXPECT_NE(kept.find("connection: keep-alive"), std::string::npos) << kept;
  EXPECT_NE(kept.find("HTTP/1.1 200", kept.find("keep-alive")), std::string::npos) << kept;
}

TEST(Http1Wire, AnswersExpectContinueBeforeTheBody) {
  const std::string reply = raw_exchange(
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n", 1s);
  EXPECT_EQ(reply, "HTTP/1.1 100 Continue\r\n\r\n");
}

TEST(Http1Wire, RefusesAnOversizedStartBodyBeforeReadingIt) {
  const std::string reply = raw_exchange(
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10000000\r\nExpect: 100-continue\r\n\r\n", 5s);
  EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << reply;
  EXPECT_NE(reply.find("Request body read error: "), std::string::npos);
}

// A reply that leaves request bytes unread must still reach a client that sends its whole request
// before it reads: the service shuts its sending side and drains, where closing on unread input
// would reset the connection, and a reset throws away what the service has not yet sent. The
// client's small window keeps the replies of pipelined pings, and the error reply after them,
// waiting on the service's side until the client reads.
TEST(Http1Wire, ErrorRepliesReachAClientThatIsStillSending) {
  const std::string flood(32 << 20, 'x');
  std::string pings;
  for (int i = 0; i < 100; ++i) pings += "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(flood.size()) +
           "\r\n\r\n" + flood,
       "HTTP/1.1 413 "},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + flood + "\r\n\r\n", "HTTP/1.1 431 "},
      {"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + flood,
       "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    const std::string replies = raw_exchange(pings + c.request, 10s, 4096);
    std::size_t pinged = 0;
    for (std::size_t at = replies.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
         at = replies.find("HTTP/1.1 200 OK\r\n", at + 1)) {
      ++pinged;
    }
    EXPECT_EQ(pinged, 100u) << c.request.substr(0, 60);
    const std::size_t last = replies.rfind("HTTP/1.1 ");
    EXPECT_EQ(replies.substr(last == std::string::npos ? 0 : last, c.status_line.size()), c.status_line)
        << c.request.substr(0, 60);
  }
}

TEST(Http1Wire, MalformedHeadsGetTheFramingLayersReplies) {
  struct Case {
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /ping HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /ping HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 414 URI Too Long\r\n"},
      {"GET /ping HTTP/1.1\r\nX-Big: " + std::string(420 * 1024, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      // Within the head's limit, but too long for one field in Beast's parser.
      {"GET /ping HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"GET /ping HTTP/1.1\r\nX-" + std::string(100 * 1024, 'b') + ": x\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const Case& c : cases) {
    const std::string reply = raw_exchange(c.request, 5s);
    EXPECT_EQ(reply.substr(0, c.status_line.size()), c.status_line) << reply.substr(0, 200);
    EXPECT_NE(reply.find("content-length: 0\r\n"), std::string::npos) << reply.substr(0, 200);
    EXPECT_EQ(reply.find("content-type"), std::string::npos) << reply.substr(0, 200);
  }
  // The same in a chunked body's trailer ends the body's framing.
  const std::string trailer =
      "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Big: " + std::string(100 * 1024, 't') + "\r\n\r\n";
  EXPECT_EQ(raw_exchange("GET /ping HTTP/1.1\r\n" + trailer, 5s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(raw_exchange("POST /start HTTP/1.1\r\nContent-Type: application/json\r\n" + trailer, 5s)
                .rfind("HTTP/1.1 400 Bad Request\r\n", 0),
            0u);
  EXPECT_EQ(get(Protocol::http1, "/ping").status, 200);
}

// A request's Transfer-Encoding must end in chunked, or its body's length cannot be known (RFC
// 9112, 6.3): 400, and the connection is closed, so the bytes after it are never read as a
// request. Each request is followed by a ping on the same connection that closes it; a reply to
// that ping means the service read on.
TEST(Http1Wire, ATransferEncodingThatDoesNotEndInChunkedGets400AndTheConnectionCloses) {
  const std::string next = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string request;
    std::vector<std::string> status_lines;  // the replies, in order, after which the connection ends
  };
  const std::vector<std::string> refused = {"HTTP/1.1 400 Bad Request\r\n"};
  const std::vector<std::string> served = {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\n"};
  const Case cases[] = {
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n", refused},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n", refused},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nTransfer-Encoding: gzip\r\n\r\n", refused},
      {"POST /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       refused},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", refused},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: \r\n\r\n", refused},
      {"GET /ping HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip\r\n\r\n", refused},
      {"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}", refused},
      // Ending in chunked: the body is read as chunks, and the next request is served.
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", served},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", served},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       served},
  };
  for (const Case& c : cases) {
    const auto sent = std::chrono::steady_clock::now();
    const std::string replies = raw_exchange(c.request + next, 10s);
    const bool closed = std::chrono::steady_clock::now() - sent < 9s;
    std::vector<std::string> status_lines;
    for (std::size_t at = replies.find("HTTP/1."); at != std::string::npos; at = replies.find("HTTP/1.", at + 1)) {
      status_lines.push_back(replies.substr(at, replies.find("\r\n", at) + 2 - at));
    }
    EXPECT_EQ(status_lines, c.status_lines) << c.request;
    EXPECT_TRUE(closed) << c.request;
    if (c.status_lines == refused) {
      EXPECT_NE(replies.find("content-length: 0\r\n"), std::string::npos) << replies;
    }
  }
  EXPECT_EQ(get(Protocol::http1, "/ping").status, 200);
}

// nghttp2's own client: several streams on one connection.
TEST(Http2Wire, ServesManyStreamsOnOneConnection) {
  const CommandResult r = run_command({"nghttp", "-n", "-s", base_url() + "/ping", base_url() + "/ping/2",
                                       base_url() + "/logs", base_url() + "/nothing"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  // Statistics lines: id, response end, request start, process time, code, size, path. The size
  // of the logs reply comes with a unit ("5M") when earlier tests have filled the ring.
  const std::regex row("\\s(200|405)\\s+[0-9.]+[KMG]?\\s+/");
  int ok = 0, rejected = 0;
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), row); it != std::sregex_iterator(); ++it) {
    ((*it)[1] == "200" ? ok : rejected)++;
  }
  EXPECT_EQ(ok, 3) << r.out;
  EXPECT_EQ(rejected, 1) << r.out;
}

}  // namespace
}  // namespace qh::e2e

namespace qh::e2e {
namespace {

// A start that hashes a large file holds its stream, not the connection: a request sent after it
// on the same HTTP/2 connection is answered first.
TEST(Http2Wire, ABlockedStreamDoesNotHoldTheOthersOnItsConnection) {
  const std::string big = scratch_dir() + "/sparse-256m";
  ASSERT_EQ(run_command({"truncate", "-s", "256M", big}).status, 0);
  const std::string body_file = scratch_dir() + "/big-start.json";
  std::ofstream(body_file) << start_body(service().service_path(big), "");
  const CommandResult r = run_command({"nghttp", "-n", "-s", "-d", body_file, base_url() + "/start",
                                       base_url() + "/ping"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  // The statistics are sorted by completion.
  const auto ping = r.out.find(" 405 ");
  const auto start = r.out.find(" 200 ");
  ASSERT_NE(ping, std::string::npos) << r.out;
  ASSERT_NE(start, std::string::npos) << r.out;
  EXPECT_LT(ping, start) << r.out;
  ::unlink(big.c_str());
}

}  // namespace
}  // namespace qh::e2e

namespace qh::e2e {
namespace {

// Connections that never finish a request are closed after the client timeout (30 s in a real
// build, shorter in test builds), and while they wait nobody else waits for them.
// The first request head is due within the client timeout of the connection's start, however
// the time is spent: bytes that could still begin the HTTP/2 preface, then the HTTP/1 head.
TEST(SlowClients, TheFirstHeadIsDueOneTimeoutAfterTheConnectionStarts) {
  const int fd = open_connection();
  ASSERT_GE(fd, 0);
  const auto started = std::chrono::steady_clock::now();
  const auto part = client_timeout() * 6 / 10;
  ::send(fd, "P", 1, MSG_NOSIGNAL);  // the preface's first byte: the protocol is not known yet
  std::this_thread::sleep_for(part);
  const std::string rest = "OST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);  // HTTP/1 now, its head unfinished
  std::this_thread::sleep_for(part);
  ::send(fd, "\r\n", 2, MSG_NOSIGNAL);  // the head is complete only after 1.2 timeouts
  const std::string reply = read_until_quiet(fd, 10s);
  ::close(fd);
  EXPECT_EQ(reply, "") << "served " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started).count() << " ms after the start";
}

// Every later head is due within the client timeout of the reply before it, however long the
// connection rested in between (a connection that rests is set aside in a cheaper form and taken
// up again when its client writes): a keep-alive request is served after a rest, and a head that
// begins after a rest but is finished only after the timeout is not.
TEST(SlowClients, LaterHeadsAreDueOneTimeoutAfterThePreviousReplyAcrossARest) {
  const int fd = open_connection();
  ASSERT_GE(fd, 0);
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Reads until a whole reply has come (its head and content-length bytes), the connection ends,
  // or `wait` passes without a byte.
  const auto whole = [](const std::string& reply) {
    const auto end = reply.find("\r\n\r\n");
    const auto length = reply.find("content-length: ");
    return end != std::string::npos && length != std::string::npos &&
           reply.size() >= end + 4 + std::stoul(reply.substr(length + 16));
  };
  const auto read_reply = [fd, &whole](std::chrono::milliseconds wait) {
    std::string reply;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (!whole(reply)) {
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    return reply;
  };
  for (int rest_ms : {0, 300}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(rest_ms));
    ::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_reply(10s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "after a rest of " << rest_ms << " ms";
  }
  const auto replied = std::chrono::steady_clock::now();
  const auto part = client_timeout() * 6 / 10;
  std::this_thread::sleep_for(part);
  const std::string begun = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ::send(fd, begun.data(), begun.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(part);
  ::send(fd, "\r\n", 2, MSG_NOSIGNAL);  // the head is complete only 1.2 timeouts after the reply
  const std::string late = read_reply(10s);
  ::close(fd);
  EXPECT_EQ(late, "") << "served " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - replied).count() << " ms after the reply";
}

TEST(SlowClients, AreClosedInTimeAndHoldUpNobody) {
  std::vector<int> slow;
  for (int i = 0; i < 300; ++i) {
    const int fd = open_connection();
    ASSERT_GE(fd, 0);
    const std::string partial = i % 2 ? "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" : "";
    ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  // An HTTP/2 connection that opens properly and then goes silent.
  const int h2 = open_connection();
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  ::send(h2, preface.data(), preface.size(), MSG_NOSIGNAL);
  slow.push_back(h2);

  for (const Protocol p : {Protocol::http1, Protocol::http2}) EXPECT_EQ(get(p, "/ping").status, 200);

  const auto deadline = std::chrono::steady_clock::now() + client_timeout() + 20s;
  std::size_t closed = 0;
  for (const int fd : slow) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) {
        ++closed;
        break;
      }
    }
    ::close(fd);
  }
  EXPECT_EQ(closed, slow.size());
}

}  // namespace
}  // namespace qh::e2e
