#include "protocol/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include "protocol/http_date.hpp"

namespace qh::protocol {
namespace {

constexpr std::uint32_t kWindowSize = 1048576;
constexpr std::uint32_t kMaxFrameSize = 16384;
constexpr std::uint32_t kMaxHeaderListSize = 16777216;
// Streams a client may have open at once on one connection; more are refused by the protocol
// layer, so a single connection cannot queue an unbounded number of requests.
constexpr std::uint32_t kMaxConcurrentStreams = 128;
// Start bodies one connection may hold at once, all its streams together: four bodies at the
// limit. A stream whose body would take the connection past it is reset, so that 128 streams
// cannot make one connection hold 128 bodies.
constexpr std::size_t kConnectionBodyBudget = 4 * kStartBodyLimit;
// Frames the client sent on a stream before it learnt of our reset are ignored (RFC 9113, 5.1,
// "closed"), for the newest this many streams reset and for the client timeout at most (the RFC
// lets the period be limited): a client cannot make a connection remember without bound.
constexpr std::size_t kRememberedResets = 256;

}  // namespace

Http2Session::Http2Session(const Router& router, RunBlocking run_blocking, MayServe may_serve,
                           HeldReplies* held_replies, std::weak_ptr<HeldReplies::Owner> owner)
    : router_(router), run_blocking_(std::move(run_blocking)), may_serve_(std::move(may_serve)),
      held_replies_(held_replies), reply_owner_(std::move(owner)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &on_begin_frame);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, &on_invalid_frame_recv);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
  nghttp2_session* session = nullptr;
  const int rv = nghttp2_session_server_new3(&session, callbacks, this, nullptr, pool_.nghttp2_allocator());
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return;

  const std::array<nghttp2_settings_entry, 4> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindowSize},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  }};
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0 ||
      nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kWindowSize) != 0) {
    nghttp2_session_del(session);
    return;
  }
  session_ = session;
}

Http2Session::~Http2Session() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

bool Http2Session::receive(const char* data, std::size_t size) {
  const auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
  return rv >= 0 && static_cast<std::size_t>(rv) == size;
}

bool Http2Session::produce(std::string& out, std::size_t batch) {
  while (out.size() < batch) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

bool Http2Session::alive() const {
  return nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_);
}

bool Http2Session::serving() const {
  for (const auto& [id, stream] : streams_) {
    if (stream.with_handler || stream.replying) return true;
  }
  return false;
}

void Http2Session::drop_reply(Stream& stream) {
  stream.replying = false;
  stream.held_reply.release();
  stream.reply = Reply{};
}

void Http2Session::cut(std::int32_t stream_id) {
  Stream* stream = find_stream(stream_id);
  // Sent meanwhile, reset or closed: nothing left to cut.
  if (stream == nullptr || stream->reset || !stream->replying || stream->held_reply.held()) return;
  drop_reply(*stream);
  drop_body(*stream);
  stream->dispatched = true;
  stream->reset = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_ENHANCE_YOUR_CALM);
}

void Http2Session::complete(std::int32_t stream_id, Reply reply) {
  Stream* stream = find_stream(stream_id);
  if (stream == nullptr || stream->reset) return;
  stream->with_handler = false;
  respond(*stream, std::move(reply));
}

void Http2Session::expire(std::chrono::steady_clock::time_point deadline) {
  const auto kept = std::find_if(resets_.begin(), resets_.end(), [&](const Reset& r) { return r.at >= deadline; });
  resets_.erase(resets_.begin(), kept);
  for (auto& [id, stream] : streams_) {
    if (stream.reset) continue;
    if (stream.replying) {
      if (stream.replied_at >= deadline) continue;
      drop_reply(stream);
    } else if (stream.input_ended || stream.with_handler || stream.begun_at >= deadline) {
      continue;
    }
    drop_body(stream);
    stream.dispatched = true;  // an end that still comes dispatches nothing
    stream.reset = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
}

void Http2Session::drop_body(Stream& stream) {
  body_bytes_ -= stream.body.size();
  std::string().swap(stream.body);
}

Http2Session::Stream* Http2Session::find_stream(std::int32_t id) {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

bool Http2Session::fail_connection(std::uint32_t code) {
  if (failed_) return true;
  failed_ = true;
  return nghttp2_session_terminate_session(session_, code) == 0;
}

bool Http2Session::reset_recently(std::int32_t id) const {
  return std::any_of(resets_.begin(), resets_.end(), [id](const Reset& r) { return r.id == id; });
}

bool Http2Session::check_frame_head(const nghttp2_frame_hd& head) {
  if (head.type == NGHTTP2_HEADERS && head.stream_id % 2 == 1) {
    // A HEADERS frame on a stream nghttp2 no longer has, whose id is not above every one the
    // client has named, opens a stream below one already opened: a connection error of type
    // PROTOCOL_ERROR (RFC 9113, 5.1.1), which nghttp2 ignores by its own choice. Trailers of a
    // stream still open, and frames that crossed our reset of a stream, are not that.
    if (head.stream_id > highest_stream_) {
      highest_stream_ = head.stream_id;
    } else if (nghttp2_session_find_stream(session_, head.stream_id) == nullptr && !reset_recently(head.stream_id)) {
      return fail_connection(NGHTTP2_PROTOCOL_ERROR);
    }
  } else if (head.type == NGHTTP2_SETTINGS && (head.flags & NGHTTP2_FLAG_ACK) == 0) {
    windows_before_settings_.clear();
    for (const auto& [id, stream] : streams_) {
      const std::int32_t window = nghttp2_session_get_stream_remote_window_size(session_, id);
      if (window >= 0) windows_before_settings_.emplace_back(id, window);
    }
    initial_window_before_settings_ =
        nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
  }
  return true;
}

bool Http2Session::check_initial_window(const nghttp2_settings& settings) {
  // A change of SETTINGS_INITIAL_WINDOW_SIZE that takes a stream's window past 2^31-1 is a
  // connection error of type FLOW_CONTROL_ERROR (RFC 9113, 6.9.2); nghttp2 resets only the
  // stream. Its entries apply in turn, each to every open stream's window.
  std::int64_t initial = initial_window_before_settings_;
  for (std::size_t i = 0; i < settings.niv; ++i) {
    if (settings.iv[i].settings_id != NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) continue;
    const std::int64_t change = std::int64_t{settings.iv[i].value} - initial;
    initial = settings.iv[i].value;
    for (auto& [id, window] : windows_before_settings_) {
      const std::int64_t next = window + change;
      if (next > NGHTTP2_MAX_WINDOW_SIZE) return fail_connection(NGHTTP2_FLOW_CONTROL_ERROR);
      window = static_cast<std::int32_t>(next);
    }
  }
  return true;
}

// The request is complete, or needs nothing more: answer it or hand it to its handler.
bool Http2Session::dispatch(Stream& stream) {
  if (stream.dispatched) return true;
  // The connection is ending for a fault of the client's: nothing after it is served.
  if (failed_) {
    stream.dispatched = true;
    return true;
  }
  // A connection chosen to make room while it was idle serves no request that arrives after.
  if (may_serve_ && !may_serve_()) return false;
  stream.dispatched = true;
  Routing& routing = stream.routing;
  if (routing.step == Routing::Step::read_start_body) {
    routing = stream.body_too_large ? router_.refuse_oversized_start(std::move(routing))
                                    : router_.finish_start(std::move(routing), stream.body);
    drop_body(stream);
  }
  if (runs_blocking(routing)) {
    stream.with_handler = true;
    run_blocking_(stream.id, std::move(routing));
    return true;
  }
  respond(stream, router_.run(std::move(routing)));
  return true;
}

void Http2Session::respond(Stream& stream, Reply reply) {
  stream.reply = std::move(reply);
  stream.replied_at = std::chrono::steady_clock::now();
  char status[4];
  std::to_chars(status, status + 3, stream.reply.status);
  stream.content_length = std::to_string(stream.reply.text().size());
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
  const bool has_body = !stream.reply.text().empty() && stream.method != "HEAD";
  stream.replying = has_body;
  if (nghttp2_submit_response(session_, stream.id, headers.data(), headers.size(),
                              has_body ? &provider : nullptr) != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  // A shared rendering is kept for this reply until the client has taken it: counted in the
  // budget of held replies, which may cut it off (cut()) if the client takes too long.
  if (has_body && stream.reply.shared_body && held_replies_ != nullptr) {
    // The caller's account decides whose replies go first past the budget: looked up now.
    held_replies_->hold(stream.held_reply, *stream.reply.shared_body, reply_owner_,
                        static_cast<std::uint64_t>(stream.id),
                        caller_ ? std::string_view(caller_->account_id()) : kUnknownAccount);
  }
}

int Http2Session::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* head, void* user) noexcept {
  return static_cast<Http2Session*>(user)->check_frame_head(*head) ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
}

void Http2Session::remember_reset(std::int32_t id) {
  if (resets_.size() == kRememberedResets) resets_.erase(resets_.begin());
  resets_.push_back({id, std::chrono::steady_clock::now()});
}

// A stream nghttp2 has is let go once its reset has been sent.
int Http2Session::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) noexcept {
  if (frame->hd.type == NGHTTP2_RST_STREAM) static_cast<Http2Session*>(user)->remember_reset(frame->hd.stream_id);
  return 0;
}

// A stream that nghttp2 refuses (past SETTINGS_MAX_CONCURRENT_STREAMS) or finds at fault as it
// arrives never becomes one it has: its reset is on its way from now on.
int Http2Session::on_invalid_frame_recv(nghttp2_session*, const nghttp2_frame* frame, int, void* user) noexcept {
  if (frame->hd.stream_id != 0) static_cast<Http2Session*>(user)->remember_reset(frame->hd.stream_id);
  return 0;
}

int Http2Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) noexcept {
  auto* self = static_cast<Http2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream& stream = self->streams_[frame->hd.stream_id];
  stream.id = frame->hd.stream_id;
  stream.begun_at = std::chrono::steady_clock::now();
  return 0;
}

int Http2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                     std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                     std::uint8_t, void* user) noexcept {
  auto* self = static_cast<Http2Session*>(user);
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

int Http2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) noexcept {
  auto* self = static_cast<Http2Session*>(user);
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 &&
      !self->check_initial_window(frame->settings)) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  Stream* stream = self->find_stream(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    RequestHead head{stream->method, stream->path, std::nullopt, std::nullopt, stream->has_origin, {}};
    if (stream->content_type) head.content_type = *stream->content_type;
    if (stream->authority) head.host = *stream->authority;
    head.origin = RequestOrigin{self->caller_, "HTTP/2", nullptr};
    stream->routing = self->router_.route(head);
    // Only `start` reads a body: every other request is answered now, whether or when its input
    // ends. Its input is not reset after the reply (RST_STREAM NO_ERROR would be allowed), since
    // clients such as curl 7.88 then drop the reply they have; what still comes is read and
    // dropped, and a stream whose input never ends is bounded like any open stream.
    if (stream->routing.step != Routing::Step::read_start_body && !self->dispatch(*stream)) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    stream->input_ended = true;
    if (!self->dispatch(*stream)) return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Http2Session::on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                              const std::uint8_t* data, std::size_t len, void* user) noexcept {
  auto* self = static_cast<Http2Session*>(user);
  Stream* stream = self->find_stream(stream_id);
  if (stream == nullptr || stream->routing.step != Routing::Step::read_start_body ||
      stream->body_too_large || stream->dispatched) {
    return 0;
  }
  if (stream->body.size() + len > kStartBodyLimit) {
    stream->body_too_large = true;
    self->drop_body(*stream);
    return 0;
  }
  if (self->body_bytes_ + len > kConnectionBodyBudget) {
    self->drop_body(*stream);
    stream->dispatched = true;  // never answered: the stream is reset
    stream->reset = true;
    return nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream_id,
                                     NGHTTP2_ENHANCE_YOUR_CALM) == 0
               ? 0
               : NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  stream->body.append(reinterpret_cast<const char*>(data), len);
  self->body_bytes_ += len;
  return 0;
}

int Http2Session::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) noexcept {
  auto* self = static_cast<Http2Session*>(user);
  if (Stream* stream = self->find_stream(stream_id)) {
    self->drop_body(*stream);
    if (stream->with_handler && self->abandoned_) self->abandoned_(stream_id);
  }
  self->streams_.erase(stream_id);
  return 0;
}

ssize_t Http2Session::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void*) noexcept {
  auto* stream = static_cast<Stream*>(source->ptr);
  const std::string_view body = stream->reply.text();
  if (!stream->replying || stream->sent >= body.size()) {  // expired meanwhile
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  const std::size_t n = std::min(length, body.size() - stream->sent);
  std::memcpy(buf, body.data() + stream->sent, n);
  stream->sent += n;
  if (stream->sent == body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    drop_reply(*stream);  // sent: a stream whose input stays open holds no copy of it
  }
  return static_cast<ssize_t>(n);
}

}  // namespace qh::protocol
