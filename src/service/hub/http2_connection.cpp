// HTTP/2 framing on nghttp2: frames -> request view -> routes -> reply -> frames. Every stream is
// served on its own; all nghttp2 calls for a connection run on that connection's strand.

#include <nghttp2/nghttp2.h>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "service/hub/connection.hpp"
#include "service/hub/http_date.hpp"

namespace qh::hub {
namespace {

constexpr std::uint32_t kWindowSize = 1048576;
constexpr std::uint32_t kMaxFrameSize = 16384;
constexpr std::uint32_t kMaxHeaderListSize = 16777216;
// Streams a client may have open at once on one connection; more are refused by the protocol
// layer, so a single connection cannot queue an unbounded number of requests.
constexpr std::uint32_t kMaxConcurrentStreams = 128;
// Output is gathered up to this size before one socket write.
constexpr std::size_t kWriteBatch = 64 * 1024;

struct Stream {
  std::int32_t id = 0;
  std::string method;
  std::string path;
  std::optional<std::string> content_type;
  std::optional<std::string> authority;
  bool has_origin = false;
  std::string body;
  bool body_too_large = false;
  bool dispatched = false;
  Routing routing;
  // The reply while it is being sent.
  Reply reply;
  std::size_t sent = 0;
  std::string content_length;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, std::shared_ptr<ServeContext> ctx)
      : socket_(std::move(socket)), ctx_(std::move(ctx)), idle_(socket_.get_executor()) {}

  ~Http2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  void start(std::string initial) {
    if (!create_session()) return close();
    if (!receive(initial.data(), initial.size())) return close();
    flush();
    watch_idle();
    asio::co_spawn(socket_.get_executor(), read_loop(shared_from_this()), asio::detached);
  }

 private:
  bool create_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    nghttp2_option_set_max_send_header_block_length(option, 64 * 1024);
    const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;

    const std::array<nghttp2_settings_entry, 4> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindowSize},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
    }};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) {
      return false;
    }
    return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindowSize) == 0;
  }

  static awaitable<void> read_loop(std::shared_ptr<Http2Connection> self) {
    std::array<char, 16384> buffer;
    while (self->socket_.is_open()) {
      auto [ec, n] = co_await self->socket_.async_read_some(asio::buffer(buffer), use_awaitable_tuple);
      if (ec || !self->receive(buffer.data(), n)) {
        self->close();
        co_return;
      }
      self->last_read_ = std::chrono::steady_clock::now();
      self->flush();
      if (!nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_)) {
        co_return;
      }
    }
  }

  bool receive(const char* data, std::size_t size) {
    const auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
    return rv >= 0 && static_cast<std::size_t>(rv) == size;
  }

  // Sends what nghttp2 has queued, in batches, one write at a time.
  void flush() {
    if (writing_ || !socket_.is_open()) return;
    out_.clear();
    while (out_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return close();
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out_.empty()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) close();
      return;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const error_code& ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) return self->close();
                        self->flush();
                      });
  }

  void close() {
    error_code ignored;
    socket_.close(ignored);
    idle_.cancel();
  }

  // Closes the connection once it has had no request in progress and received nothing for the
  // client timeout. A stream waiting for its handler keeps the connection open.
  void watch_idle(std::chrono::steady_clock::duration wait = kClientTimeout) {
    idle_.expires_after(wait);
    idle_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || !self->socket_.is_open()) return;
      if (!self->streams_.empty()) return self->watch_idle();
      const auto quiet = std::chrono::steady_clock::now() - self->last_read_;
      if (quiet >= kClientTimeout) return self->close();
      self->watch_idle(kClientTimeout - quiet);
    });
  }

  Stream* find_stream(std::int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // The request is complete: route it and answer or hand it to its handler.
  void dispatch(Stream& stream) {
    if (stream.dispatched) return;
    stream.dispatched = true;
    Routing& routing = stream.routing;
    if (routing.step == Routing::Step::read_start_body) {
      routing = stream.body_too_large
                    ? ctx_->router.fail_start_body(std::move(routing), 413, "body limit exceeded")
                    : ctx_->router.finish_start(std::move(routing), stream.body);
      std::string().swap(stream.body);
    }
    if (!runs_blocking(routing)) return respond(stream, ctx_->router.run(std::move(routing)));
    asio::post(ctx_->blocking, [self = shared_from_this(), id = stream.id,
                                routing = std::move(routing)]() mutable {
      Reply reply = self->ctx_->router.run(std::move(routing));
      asio::post(self->socket_.get_executor(), [self, id, reply = std::move(reply)]() mutable {
        if (Stream* s = self->find_stream(id)) {
          self->respond(*s, std::move(reply));
          self->flush();
        }
      });
    });
  }

  void respond(Stream& stream, Reply reply) {
    stream.reply = std::move(reply);
    char status[4];
    std::to_chars(status, status + 3, stream.reply.status);
    stream.content_length = std::to_string(stream.reply.body.size());
    const std::string_view date = http_date_now();
    auto nv = [](std::string_view name, std::string_view value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                        name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NO_COPY_NAME};
    };
    const std::array<nghttp2_nv, 4> headers{
        nv(":status", std::string_view(status, 3)),
        nv("content-type", stream.reply.content_type),
        nv("content-length", stream.content_length),
        nv("date", date),
    };
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &read_body;
    const bool has_body = !stream.reply.body.empty() && stream.method != "HEAD";
    if (nghttp2_submit_response(session_, stream.id, headers.data(), headers.size(),
                                has_body ? &provider : nullptr) != 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    const std::string& body = stream->reply.body;
    const std::size_t n = std::min(length, body.size() - stream->sent);
    std::memcpy(buf, body.data() + stream->sent, n);
    stream->sent += n;
    if (stream->sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_unique<Stream>();
    stream->id = frame->hd.stream_id;
    self->streams_[stream->id] = std::move(stream);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* stream = self->find_stream(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      stream->method.assign(v);
    } else if (n == ":path") {
      stream->path.assign(v);
    } else if (n == "content-type" && !stream->content_type) {
      stream->content_type.emplace(v);
    } else if (n == ":authority" || (n == "host" && !stream->authority)) {
      stream->authority.emplace(v);
    } else if (n == "origin") {
      stream->has_origin = true;
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    Stream* stream = self->find_stream(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      RequestHead head{stream->method, stream->path, std::nullopt, std::nullopt, stream->has_origin};
      if (stream->content_type) head.content_type = *stream->content_type;
      if (stream->authority) head.host = *stream->authority;
      stream->routing = self->ctx_->router.route(head);
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      self->dispatch(*stream);
    }
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    Stream* stream = self->find_stream(stream_id);
    if (stream == nullptr || stream->routing.step != Routing::Step::read_start_body ||
        stream->body_too_large) {
      return 0;
    }
    if (stream->body.size() + len > kStartBodyLimit) {
      stream->body_too_large = true;
      std::string().swap(stream->body);
      return 0;
    }
    stream->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    static_cast<Http2Connection*>(user)->streams_.erase(stream_id);
    return 0;
  }

  tcp::socket socket_;
  std::shared_ptr<ServeContext> ctx_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::string out_;
  bool writing_ = false;
  asio::steady_timer idle_;
  std::chrono::steady_clock::time_point last_read_ = std::chrono::steady_clock::now();
};

}  // namespace

void serve_http2(tcp::socket socket, std::string initial, std::shared_ptr<ServeContext> ctx) {
  auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(ctx));
  connection->start(std::move(initial));
}

}  // namespace qh::hub
