// HTTP/1.x framing on Boost.Beast: request head -> routes -> reply -> bytes, one request at a time.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "common/ascii.hpp"
#include "os/fatal.hpp"
#include "os/socket.hpp"
#include "transport/http1_connection.hpp"
#include "protocol/http1_head.hpp"
#include "protocol/http_date.hpp"

namespace qh::transport {
using protocol::HeldReplies;
using protocol::Http1Head;
using protocol::Http1HeadOutcome;
using protocol::kLeanHeadLimit;
using protocol::kStartBodyLimit;
using protocol::parse_http1_head;
using protocol::Reply;
using protocol::RequestHead;
using protocol::Routing;
using protocol::runs_blocking;
using protocol::runs_verification;
using protocol::http_date_now;

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// A request head must fit in this many bytes, 408 KiB (431 otherwise).
constexpr std::size_t kHeadBufferLimit = 408 * 1024;
// The read buffer an idle connection keeps for its next request (one after a large request is let go).
constexpr std::size_t kIdleBufferKept = 4096;
// Whether an idle connection is parked after a while (below): only where waiting for readiness
// is cheap.
const bool kParkIdleConnections = os::readiness_wait_is_cheap();
// How long an idle connection waits for its next request in its task before it is parked. A
// parked connection costs about half the memory; waking it costs a new task.
constexpr std::chrono::milliseconds kParkAfter{20};
// A request target longer than this gets 414.
constexpr std::size_t kTargetLimit = 64 * 1024;
// A lean-parsed head is shorter than any target that gets 414.
static_assert(kLeanHeadLimit < kTargetLimit);
// The most one read asks for while a head arrives (Beast's own figure for its reads).
constexpr std::size_t kHeadReadSize = 65536;
// The interim reply to a start request that waits for it before sending its body.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A body that is read to keep the connection in step, then dropped: only `start` uses its body.
struct discard_body {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

// A start body for Beast's parser that grows with the bytes that arrive. Beast's string_body
// reserves the announced Content-Length up front, so a head announcing the limit would commit it
// before a byte of the body came.
struct growing_string_body {
  using value_type = std::string;
  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      const std::size_t n = asio::buffer_size(buffers);
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        const asio::const_buffer b = *it;
        body_.append(static_cast<const char*>(b.data()), b.size());
      }
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Beast's request parser, except that a header or trailer field too long for Beast's field store
// (whose name and value lengths are 16-bit: a longer one throws, which would end the service) is
// refused as an over-long head.
template <class Body>
class RequestParser : public http::request_parser<Body> {
 public:
  RequestParser() = default;
  // Goes on to read the body of the request whose head `head` has read.
  template <class OtherBody>
  explicit RequestParser(RequestParser<OtherBody>&& head)
      : http::request_parser<Body>(static_cast<http::request_parser<OtherBody>&&>(head)) {}

 private:
  static constexpr std::size_t kFieldPartLimit = std::numeric_limits<std::uint16_t>::max() - 2;

  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() > kFieldPartLimit || value.size() > kFieldPartLimit) {
      ec = http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    default: return "";
  }
}

enum class Persistence : std::uint8_t { close, keep_alive_1_1, keep_alive_1_0 };

// A reply's status line and headers, formatted in place: no allocation per reply.
class ReplyHead {
 public:
  // Lower-case names, no server header. The content types are the routes' own short constants.
  ReplyHead(int status, std::string_view content_type, std::size_t content_length, Persistence persistence) {
    append("HTTP/1.1 ");
    append_number(static_cast<std::size_t>(status));
    append(" ");
    append(reason_phrase(status));
    append("\r\n");
    if (!content_type.empty()) {
      append("content-type: ");
      append(content_type);
      append("\r\n");
    }
    append("content-length: ");
    append_number(content_length);
    append("\r\n");
    if (persistence == Persistence::close) {
      append("connection: close\r\n");
    } else if (persistence == Persistence::keep_alive_1_0) {
      append("connection: keep-alive\r\n");
    }
    append("date: ");
    append(http_date_now());
    append("\r\n\r\n");
  }

  std::string_view text() const { return {text_.data(), size_}; }

 private:
  void append(std::string_view part) {
    // Only a content type far longer than any route's could overflow: a broken invariant.
    if (part.size() > text_.size() - size_) end_service("an HTTP/1 reply head", "longer than its buffer");
    part.copy(text_.data() + size_, part.size());
    size_ += part.size();
  }
  void append_number(std::size_t value) {
    char number[24];
    append({number, static_cast<std::size_t>(std::to_chars(number, number + sizeof number, value).ptr - number)});
  }

  std::array<char, 512> text_;
  std::size_t size_ = 0;
};

// True for a framing fault the client should be told of; false when the peer has gone away or
// the socket failed, where nobody is left to answer.
bool is_framing_fault(const beast::error_code& ec) {
  static const auto& http_category = http::make_error_code(http::error::bad_target).category();
  return ec.category() == http_category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// What follows a request.
enum class Next : std::uint8_t {
  serve,                // the next request on the same connection
  close,                // the client has gone, failed or been too slow: nothing more to send
  close_after_reply,    // the reply closes the connection, and request bytes may be left unread
};

// Closes after a reply that may leave request bytes unread (a refused body, a malformed head, a
// client that sends a body nobody waits for). Closing a socket with unread input sends a reset,
// which can destroy the reply before the client has read it; so the sending side is shut first,
// and what still arrives is read and dropped until the client closes too, or the client timeout
// passes.
awaitable<void> linger_and_close(Http1TimedStream& stream, std::chrono::steady_clock::duration timeout) {
  error_code ec;
  stream.socket().shutdown(LoopSocket::shutdown_send, ec);
  stream.expires_after(timeout);
  std::array<char, 65536> sink;
  while (!ec) {
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_awaitable_tuple);
    ec = read_ec;
  }
  stream.expires_never();
  stream.socket().close(ec);
}

class Http1Connection {
 public:
  Http1Connection(Http1Stream socket, std::shared_ptr<ServeContext> ctx, std::shared_ptr<HeldConnection> held,
                  std::chrono::steady_clock::time_point first_head_deadline)
      : ctx_(std::move(ctx)), held_(std::move(held)), stream_(std::move(socket)), buffer_(kHeadBufferLimit),
        first_head_deadline_(first_head_deadline) {
    held_->set_closer([this] { stream_.end_pending(); });
    // Replies are first written straight away (write_reply): that write must never wait.
    error_code ec;
    stream_.socket().non_blocking(true, ec);
    write_at_once_ = !ec;
  }
  ~Http1Connection() {
    held_->set_closer({});
    if (cutter_) cutter_->set_handler({});
  }
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  // Serves the connection from its first request on. The bytes that chose HTTP/1 are its first.
  static awaitable<void> start(Http1Stream socket, std::string initial, std::shared_ptr<ServeContext> ctx,
                               std::shared_ptr<HeldConnection> held,
                               std::chrono::steady_clock::time_point first_head_deadline) {
    auto self = std::make_unique<Http1Connection>(std::move(socket), std::move(ctx), std::move(held),
                                                  first_head_deadline);
    self->buffer_.commit(asio::buffer_copy(self->buffer_.prepare(initial.size()), asio::buffer(initial)));
    return run(std::move(self), false);
  }

 private:
  // Serves requests one after the other. Between two requests, where waiting for readability is
  // cheap, the connection waits in its task at first; once it has been idle for a while it is
  // parked: it waits in a callback that holds only this object (no coroutine frame, no task), and
  // its next request runs in a new task (`resumed`: its head's deadline already runs).
  static awaitable<void> run(std::unique_ptr<Http1Connection> self, bool resumed) {
    Next next;
    for (;; resumed = false) {
      if (!resumed) {
        // Waiting for a head, with nothing in flight, the connection may be closed to make room.
        if (!self->held_->idle()) {
          next = Next::close;
          break;
        }
        // A client gets a bounded time for each request head, counted from the connection's start
        // (the bytes that chose HTTP/1 took part of it) or from the previous reply, so idle and
        // slow connections do not pile up.
        const auto now = std::chrono::steady_clock::now();
        if (self->first_head_deadline_ != std::chrono::steady_clock::time_point{}) {
          self->stream_.expires_at(self->first_head_deadline_);
          self->first_head_deadline_ = {};
        } else {
          self->stream_.expires_at(now + self->ctx_->client_timeout);
        }
        if (self->buffer_.size() == 0) {
          // Idle between requests: no request state (serve_one's frame, its parsers) and no more
          // buffer than a common request needs, so that an idle connection costs little memory.
          if (self->buffer_.capacity() > kIdleBufferKept) self->buffer_.shrink_to_fit();
          if (kParkIdleConnections) {
            // A client that comes back soon finds this task reading (a read costs no system call
            // more than the request needs; a readiness wait would re-arm the socket's epoll
            // entry each time); one that stays away longer finds the connection parked in a
            // callback, waiting for readiness without a buffer.
            self->stream_.park_at(now + kParkAfter);
            auto [ec, n] = co_await self->stream_.async_read_some(
                self->buffer_.prepare(beast::read_size(self->buffer_, kHeadReadSize)), use_awaitable_tuple);
            const bool parked = self->stream_.parked();
            self->stream_.unpark();
            self->buffer_.commit(n);
            if (ec && parked && n == 0) {
              wait_for_request(std::move(self));
              co_return;
            }
            if (ec) {
              next = Next::close;
              break;
            }
          }
        }
      }
      next = co_await self->serve_one();
      if (next != Next::serve) break;
    }
    // Lingering only takes what the client still sends: idle for the connection bound.
    if (next == Next::close_after_reply && self->held_->idle()) co_await linger_and_close(self->stream_, self->ctx_->client_timeout);
    self->finish();
  }

  static void wait_for_request(std::unique_ptr<Http1Connection> self) {
    self->buffer_.shrink_to_fit();  // empty: a parked connection holds no read buffer
    Http1TimedStream& stream = self->stream_;
    stream.async_wait_readable([self = std::move(self)](const error_code& ec) mutable {
      if (ec) return self->finish();  // closed, failed, silent too long, or closed to make room
      auto executor = self->stream_.get_executor();
      asio::co_spawn(executor, run(std::move(self), true), EndOnException{"a connection"});
    });
  }

  void finish() {
    error_code ignored;
    stream_.socket().shutdown(LoopSocket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  // A lean-parsed request once its head is read: what serving it needs after the head's bytes are gone.
  struct LeanRequest {
    Routing routing;
    std::uint64_t body_length = 0;
    Persistence persistence = Persistence::close;
    bool head_method = false;
    bool expects_continue = false;
    bool skip_body = false;  // a body no route reads, read past after the reply
  };
  enum class LeanStep : std::uint8_t {
    incomplete,  // the head has not all arrived yet
    fallback,    // a head for Beast's parser
    not_begun,   // chosen to make room: the request is not begun, and the connection ends
    begun,       // the request has begun, and `request` says what it needs
  };

  // Parses the buffered head and, once it is complete, begins its request: the head's deadline is
  // over, the head is routed and its bytes consumed. Not a coroutine, so that the parsed head
  // stays out of serve_one's frame.
  LeanStep begin_lean_request(LeanRequest& request) {
    Http1Head lean;
    switch (parse_http1_head(buffered(), lean)) {
      case Http1HeadOutcome::incomplete:
        return LeanStep::incomplete;
      case Http1HeadOutcome::fallback:
        return LeanStep::fallback;
      case Http1HeadOutcome::parsed:
        break;
    }
    stream_.expires_never();
    if (!held_->busy()) return LeanStep::not_begun;

    request.head_method = lean.method == "HEAD";
    if (lean.keep_alive) {
      request.persistence = lean.version >= 11 ? Persistence::keep_alive_1_1 : Persistence::keep_alive_1_0;
    }
    request.body_length = lean.content_length.value_or(0);
    request.expects_continue = lean.version >= 11 && lean.expect && qh::ascii_iequals(*lean.expect, "100-continue");
    request.routing = ctx_->router.route(RequestHead{lean.method, lean.target, lean.content_type, lean.host,
                                                     lean.has_origin, origin(lean.version)});
    buffer_.consume(lean.length);  // the views into the head are not used past this point

    if (request.routing.step == Routing::Step::read_start_body) {
      if (request.body_length > kStartBodyLimit) {
        // The body is never read, so the connection cannot carry another request.
        request.routing = ctx_->router.refuse_oversized_start(std::move(request.routing));
        request.persistence = Persistence::close;
      }
    } else if (request.body_length > 0 && request.expects_continue) {
      // The client waits for our word before sending a body no route reads: answer and close.
      request.persistence = Persistence::close;
    } else {
      // Every other route ignores the body, so its reply does not wait for it: the body is read
      // past after the reply, to find the next request.
      request.skip_body = request.body_length > 0;
    }
    return LeanStep::begun;
  }

  // Serves one request, whose head is due by the deadline already set, and says what comes next.
  // A common head is read by the lean parse, and its body (a Content-Length one) here; every
  // other head by Beast's parser, which then reads the same buffered bytes from their start.
  awaitable<Next> serve_one() {
    LeanRequest request;
    LeanStep step = kLeanHeadParse ? begin_lean_request(request) : LeanStep::fallback;
    while (step == LeanStep::incomplete) {
      // The head's deadline is already set (run).
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kHeadReadSize)),
                                                      use_awaitable_tuple);
      if (ec) {
        // What Beast's parser would make of it: the client has gone, failed or been too slow.
        stream_.expires_never();
        co_return Next::close;
      }
      buffer_.commit(n);
      step = begin_lean_request(request);
    }
    if (step == LeanStep::fallback) co_return co_await serve_general();
    if (step == LeanStep::not_begun) co_return Next::close;
    Routing& routing = request.routing;
    if (routing.step == Routing::Step::read_start_body &&
        !co_await read_start_body(routing, static_cast<std::size_t>(request.body_length), request.expects_continue)) {
      co_return Next::close;  // cut short: dropped before its handler started
    }

    Reply reply;
    if (runs_verification(routing)) {
      if (!co_await verify_watching_client(std::move(routing), &reply)) co_return Next::close;
    } else if (runs_blocking(routing)) {
      co_await run_off_loop(ctx_, std::move(routing), &reply);
    } else {
      reply = ctx_->router.run(std::move(routing));
    }
    if (!co_await write_reply(reply.status, reply.content_type, reply.text(), request.head_method,
                              request.persistence, reply.shared_body.get())) {
      co_return Next::close;
    }
    // Read even before a close: closing on unread bytes would reset the connection and could take
    // the reply with it.
    if (request.skip_body && !co_await skip_body_bytes(request.body_length)) co_return Next::close;
    co_return request.persistence != Persistence::close ? Next::serve : Next::close_after_reply;
  }

  // The parts of a lean-parsed request that only some requests have, in coroutines of their own:
  // what they hold while they wait stays out of serve_one's frame, which every request needs and
  // which must stay small enough for Asio's per-thread cache of blocks.

  // Reads a start body of exactly `length` bytes (what follows is the next request's) and
  // completes `routing` with it. False when the client has gone, failed or been too slow.
  awaitable<bool> read_start_body(Routing& routing, std::size_t length, bool expects_continue) {
    if (expects_continue && length > 0) {
      stream_.expires_after(ctx_->client_timeout);
      auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(kContinue), use_awaitable_tuple);
      if (wec) co_return false;
    }
    // The body grows with what arrives, never to what the head announced: a client that announces
    // the limit and sends a few bytes holds a few bytes.
    std::string body;
    const auto take_buffered = [&] {
      const std::size_t n = std::min(length - body.size(), buffer_.size());
      body.append(static_cast<const char*>(buffer_.data().data()), n);
      buffer_.consume(n);
    };
    take_buffered();
    // Only waiting for the client's bytes, with nothing at work and nothing to send: for the
    // connection bound this is idle, so a client cannot keep its place by never ending a body.
    if (body.size() < length && !held_->idle()) co_return false;
    stream_.expires_after(ctx_->client_timeout);  // the whole body, however slowly it trickles in
    while (body.size() < length) {
      const std::size_t want = std::min(length - body.size(), beast::read_size(buffer_, kHeadReadSize));
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(want), use_awaitable_tuple);
      if (ec) {
        stream_.expires_never();
        co_return false;
      }
      buffer_.commit(n);
      take_buffered();
    }
    stream_.expires_never();
    if (!held_->busy()) co_return false;  // chosen to make room meanwhile: its handler never starts
    routing = ctx_->router.finish_start(std::move(routing), body);
    co_return true;
  }

  // Reads past a body of `length` bytes that no route reads. False when the client has gone,
  // failed or been too slow.
  awaitable<bool> skip_body_bytes(std::uint64_t length) {
    std::uint64_t left = length;
    if (left > buffer_.size() && !held_->idle()) co_return false;  // only receiving: idle for the bound
    stream_.expires_after(ctx_->client_timeout);
    for (;;) {
      const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
      buffer_.consume(dropped);
      left -= dropped;
      if (left == 0) break;
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, beast::read_size(buffer_, kHeadReadSize)));
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(want), use_awaitable_tuple);
      if (ec) {
        stream_.expires_never();
        co_return false;
      }
      buffer_.commit(n);
    }
    stream_.expires_never();
    co_return true;
  }

  std::string_view buffered() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }

  // Serves a request whose head the lean parse leaves to Beast's parser.
  awaitable<Next> serve_general() {
    RequestParser<http::empty_body> head_parser;
    head_parser.header_limit(kHeadBufferLimit);
    head_parser.body_limit(boost::none);  // the routes decide what a body may be
    // The head's deadline is already set (run).
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, head_parser, use_awaitable_tuple);
    stream_.expires_never();
    if (!held_->busy()) co_return Next::close;  // chosen to make room: this request is not begun
    if (ec) {
      if (!is_framing_fault(ec)) co_return Next::close;
      const int status =
          (ec == http::error::buffer_overflow || ec == http::error::header_limit) ? 431 : 400;
      co_return co_await write_reply(status, {}, {}, false, Persistence::close) ? Next::close_after_reply
                                                                                : Next::close;
    }

    const auto& req = head_parser.get();
    // A Transfer-Encoding whose last coding is not chunked leaves the body's length unknown (RFC
    // 9112, 6.3): whatever follows cannot be told apart from a next request, so the connection
    // gets 400 and ends. Beast reads such a head as having no body (or a Content-Length one).
    if (req.find(http::field::transfer_encoding) != req.end() && !head_parser.chunked()) {
      co_return co_await write_reply(400, {}, {}, false, Persistence::close) ? Next::close_after_reply
                                                                             : Next::close;
    }
    const bool head_method = req.method() == http::verb::head;
    if (req.target().size() > kTargetLimit) {
      co_return co_await write_reply(414, {}, {}, head_method, Persistence::close) ? Next::close_after_reply
                                                                                   : Next::close;
    }
    Persistence persistence = Persistence::close;
    if (req.keep_alive()) {
      persistence = req.version() >= 11 ? Persistence::keep_alive_1_1 : Persistence::keep_alive_1_0;
    }

    RequestHead head;
    head.method = req.method_string();
    head.target = req.target();
    if (const auto it = req.find(http::field::content_type); it != req.end()) {
      head.content_type = it->value();
    }
    if (const auto it = req.find(http::field::host); it != req.end()) head.host = it->value();
    head.has_origin = req.find(http::field::origin) != req.end();
    head.origin = origin(req.version());
    const bool expects_continue =
        req.version() >= 11 && qh::ascii_iequals(req[http::field::expect], "100-continue");
    const bool has_body = head_parser.chunked() || head_parser.content_length().value_or(0) > 0;

    Routing routing = ctx_->router.route(head);
    bool skip_body = false;

    if (routing.step == Routing::Step::read_start_body) {
      if (head_parser.content_length() && *head_parser.content_length() > kStartBodyLimit) {
        // The body is never read, so the connection cannot carry another request.
        routing = ctx_->router.refuse_oversized_start(std::move(routing));
        persistence = Persistence::close;
      } else {
        if (expects_continue && has_body) {
          stream_.expires_after(ctx_->client_timeout);
          auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(kContinue), use_awaitable_tuple);
          if (wec) co_return Next::close;
        }
        RequestParser<growing_string_body> body_parser(std::move(head_parser));
        body_parser.body_limit(kStartBodyLimit);
        // Only receiving the body: idle for the connection bound, as on the lean path.
        if (!held_->idle()) co_return Next::close;
        stream_.expires_after(ctx_->client_timeout);  // the whole body, however slowly it trickles in
        auto [bec, bn] = co_await http::async_read(stream_, buffer_, body_parser, use_awaitable_tuple);
        stream_.expires_never();
        if (!held_->busy()) co_return Next::close;  // chosen to make room: its handler never starts
        if (bec) {
          if (!is_framing_fault(bec)) co_return Next::close;  // dropped before its handler started
          // The framing is lost or the rest of the body is unread: answer, then close.
          persistence = Persistence::close;
          routing = ctx_->router.fail_start_body(std::move(routing),
                                                 bec == http::error::body_limit ? 413 : 400,
                                                 bec.message());
        } else {
          routing = ctx_->router.finish_start(std::move(routing), body_parser.get().body());
        }
      }
    } else if (has_body && expects_continue) {
      // The client waits for our word before sending a body no route reads: answer and close.
      persistence = Persistence::close;
    } else {
      // Every other route ignores the body, so its reply does not wait for it: the body is read
      // past after the reply, to find the next request.
      skip_body = has_body;
    }

    Reply reply;
    if (runs_verification(routing)) {
      if (!co_await verify_watching_client(std::move(routing), &reply)) co_return Next::close;
    } else if (runs_blocking(routing)) {
      co_await run_off_loop(ctx_, std::move(routing), &reply);
    } else {
      reply = ctx_->router.run(std::move(routing));
    }
    if (!co_await write_reply(reply.status, reply.content_type, reply.text(), head_method, persistence,
                              reply.shared_body.get())) {
      co_return Next::close;
    }
    if (skip_body) {
      // Read even before a close: closing on unread bytes would reset the connection and could
      // take the reply with it. A body that cannot be framed ends the connection.
      RequestParser<discard_body> skip_parser(std::move(head_parser));
      skip_parser.body_limit(boost::none);
      if (!held_->idle()) co_return Next::close;  // only receiving: idle for the bound
      stream_.expires_after(ctx_->client_timeout);
      auto [sec, sn] = co_await http::async_read(stream_, buffer_, skip_parser, use_awaitable_tuple);
      stream_.expires_never();
      if (sec) co_return is_framing_fault(sec) ? Next::close_after_reply : Next::close;
    }
    co_return persistence != Persistence::close ? Next::serve : Next::close_after_reply;
  }

  // `rendering`: the shared log rendering that `body` is, if it is one.
  awaitable<bool> write_reply(int status, std::string_view content_type, std::string_view body,
                              bool head_method, Persistence persistence, const std::string* rendering = nullptr) {
    const ReplyHead head(status, content_type, body.size(), persistence);
    // A reply to HEAD announces the body's length but never carries it.
    if (head_method) body = {};
    // Most replies fit in the socket's send buffer: sent at once, they need no asynchronous write,
    // whose completion would take another turn through the loop. The socket is non-blocking, so
    // this never waits; whatever does not fit is written asynchronously, under the deadline.
    error_code ec;
    std::size_t sent = 0;
    if (write_at_once_) {
      sent = stream_.socket().write_some(
          std::array<asio::const_buffer, 2>{asio::buffer(head.text()), asio::buffer(body)}, ec);
      if (ec && ec != asio::error::would_block) co_return false;
    }
    const std::size_t head_size = head.text().size();
    if (sent == head_size + body.size()) co_return true;
    const std::string_view head_left = head.text().substr(std::min(sent, head_size));
    const std::string_view body_left = body.substr(sent > head_size ? sent - head_size : 0);
    stream_.expires_after(ctx_->client_timeout);  // a client that never reads its reply is dropped
    // The rendering is kept until the client has taken it: it counts in the budget of held
    // replies, which closes the connection if its reply is among the ones held longest.
    if (rendering != nullptr && !body_left.empty()) hold_reply(*rendering);
    auto [wec, n] = co_await asio::async_write(
        stream_, std::array<asio::const_buffer, 2>{asio::buffer(head_left), asio::buffer(body_left)},
        use_awaitable_tuple);
    reply_hold_.release();
    reply_waiting_ = false;
    stream_.expires_never();
    co_return !wec;
  }

  void hold_reply(const std::string& rendering) {
    if (!cutter_) {
      cutter_ = std::make_shared<ReplyCutter>(stream_.get_executor());
      cutter_->set_handler([this](std::uint64_t key) {
        if (key == reply_key_ && reply_waiting_) stream_.end_pending();
      });
    }
    reply_waiting_ = true;
    // The caller's account decides whose replies go first past the budget: looked up now.
    ctx_->held_replies.hold(reply_hold_, rendering, cutter_, ++reply_key_, held_->caller()->account_id());
  }

  // What a verification's reply and the watch of its client share; either may end the wait.
  struct VerificationWatch {
    explicit VerificationWatch(LoopExecutor loop) : event(loop, std::chrono::steady_clock::time_point::max()) {}
    Reply reply;
    bool delivered = false;
    bool dropped = false;        // the reply's callback was let go without being called
    bool waiting = true;         // the request still waits: the watch may act
    asio::steady_timer event;    // cancelled when the wait is over
  };

  // Carried by the reply's callback, on the loop: when the callback is dropped without having
  // been called (given up; let go, or never taken, as serving ends; its launch no longer handed
  // to the slot pool), the wait is over too. A verification let go as serving ends tells the
  // connection nothing else, and its readable watch may have ended long before.
  struct EndWaitIfDropped {
    explicit EndWaitIfDropped(std::shared_ptr<VerificationWatch> w) : watch(std::move(w)) {}
    EndWaitIfDropped(const EndWaitIfDropped&) = delete;
    EndWaitIfDropped& operator=(const EndWaitIfDropped&) = delete;
    ~EndWaitIfDropped() {
      if (!watch->waiting || watch->delivered) return;
      watch->dropped = true;
      watch->event.cancel();
    }
    const std::shared_ptr<VerificationWatch> watch;
  };

  // A start's verification, while its client is watched: when the client's input ends (it has
  // gone, or closed its sending side, which this layer cannot tell apart) or the connection is
  // closed (to make room, or as serving ends), the verification is given up and the connection
  // ends without a reply. Bytes that the client sends meanwhile end the watch (they are a
  // pipelined request, and wait in the socket for it): the socket stays readable while they wait,
  // so a readiness wait could only spin. From then on the verification runs to its verdict or the
  // client timeout, and a close still gives it up. False when given up.
  awaitable<bool> verify_watching_client(Routing routing, Reply* reply) {
    const LoopExecutor loop = co_await asio::this_coro::executor;
    auto watch = std::make_shared<VerificationWatch>(loop);
    auto end_if_dropped = std::make_shared<EndWaitIfDropped>(watch);
    GiveUp give_up = run_off_loop(ctx_, loop, std::move(routing), [end_if_dropped](Reply r) {
      VerificationWatch& w = *end_if_dropped->watch;
      w.reply = std::move(r);
      w.delivered = true;
      w.event.cancel();
    });
    end_if_dropped.reset();  // the callback's alone
    // Runs on this loop while `waiting` holds, and this connection is suspended right here. When
    // the give-up fails, the reply is on its way (a launch on the slot pool), or its callback is
    // being dropped: either ends the wait.
    const auto end_wait = [watch, give_up] {
      if (watch->waiting && !watch->delivered && give_up()) watch->event.cancel();
    };
    if (give_up) {
      held_->set_closer([this, end_wait] {
        end_wait();
        stream_.end_pending();
      });
      stream_.async_wait_readable([this, watch, end_wait](const error_code& ec) {
        if (!watch->waiting || watch->delivered) return;
        if (!ec && !stream_.input_ended()) return;  // bytes of a next request: the watch ends
        end_wait();
      });
    }
    if (!watch->dropped) co_await watch->event.async_wait(use_awaitable_tuple);
    watch->waiting = false;
    if (give_up) {
      held_->set_closer([this] { stream_.end_pending(); });
      stream_.cancel_pending();  // the watch, if it still waits
    }
    if (!watch->delivered) co_return false;
    *reply = std::move(watch->reply);
    co_return true;
  }

  // Who sent a request of this version on this connection.
  protocol::RequestOrigin origin(unsigned version) const {
    return protocol::RequestOrigin{held_->caller(), version >= 11 ? "HTTP/1.1" : "HTTP/1.0", nullptr};
  }

  std::shared_ptr<ServeContext> ctx_;
  // Let go after the socket is closed (declared before it).
  std::shared_ptr<HeldConnection> held_;
  Http1TimedStream stream_;
  beast::flat_buffer buffer_;
  std::chrono::steady_clock::time_point first_head_deadline_;
  bool write_at_once_ = false;  // the socket is non-blocking: a reply may be written straight away
  // A reply that shares a log rendering, waiting for the client to take it: its hold in the budget
  // of held replies, and what a cut of it is told by (made when first needed).
  HeldReplies::Hold reply_hold_;
  std::shared_ptr<ReplyCutter> cutter_;
  std::uint64_t reply_key_ = 0;
  bool reply_waiting_ = false;
};

}  // namespace

awaitable<void> serve_http1(Http1Stream socket, std::string initial, std::shared_ptr<ServeContext> ctx,
                            std::shared_ptr<HeldConnection> held,
                            std::chrono::steady_clock::time_point first_head_deadline) {
  return Http1Connection::start(std::move(socket), std::move(initial), std::move(ctx), std::move(held),
                                first_head_deadline);
}

}  // namespace qh::transport
