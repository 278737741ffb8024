// The HTTP/2 protocol engine of one connection, without I/O: it is fed the bytes the client sent,
// routes each complete request, and is asked for the bytes to send back. Handlers that may block
// are handed out through `run_blocking`, and their replies come back through complete().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <memory_resource>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "protocol/block_pool.hpp"
#include "protocol/held_replies.hpp"
#include "protocol/routes.hpp"

namespace qh::protocol {

class Http2Session {
 public:
  // Called with a stream id and the routing of a request whose handler may block.
  using RunBlocking = std::function<void(std::int32_t stream_id, Routing routing)>;
  // Asked before a request is served (its handler run or its reply made); false ends the session
  // (the connection is to close) before anything of that request is done. Until then a stream
  // only takes the client's bytes, which leaves the connection idle for the connection bound.
  using MayServe = std::function<bool()>;

  // `held_replies`, when given, counts the log renderings that replies not yet taken keep, under
  // `owner`, which asks cut() to end a reply the budget cut off.
  Http2Session(const Router& router, RunBlocking run_blocking, MayServe may_serve = {},
               HeldReplies* held_replies = nullptr, std::weak_ptr<HeldReplies::Owner> owner = {});
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Called with a stream's id when the stream closes (its client reset it, or the session ended
  // it) while its request was with a blocking handler: nobody waits for that reply any more.
  void set_handler_abandoned(std::function<void(std::int32_t)> abandoned) { abandoned_ = std::move(abandoned); }

  // The caller of the connection, handed with each of its requests to the handlers.
  void set_caller(std::shared_ptr<const Caller> caller) { caller_ = std::move(caller); }

  // False when the session could not be set up; nothing else works then.
  bool ok() const { return session_ != nullptr; }

  // Takes bytes from the client; false when the connection must be closed (a protocol error).
  bool receive(const char* data, std::size_t size);

  // Appends what is ready to be sent, up to about `batch` bytes; false on a fatal error.
  bool produce(std::string& out, std::size_t batch);

  // The reply of a request handed to run_blocking. A stream that has gone meanwhile is ignored.
  void complete(std::int32_t stream_id, Reply reply);

  // False once the session wants neither to read nor to write: the connection is over.
  bool alive() const;

  // Lets go of the blocks kept for reuse when no stream is open (a connection gone quiet).
  void release_spare_memory() {
    if (streams_.empty()) pool_.release();
  }

  // Streams the client has opened that are not closed yet.
  std::size_t open_streams() const { return streams_.size(); }

  // A request is with its handler, or a reply has not been taken whole yet: the connection has
  // work in hand, beyond waiting for the client's bytes.
  bool serving() const;

  // Ends the reply on `stream_id` whose hold the budget of held replies cut off (a reset with
  // ENHANCE_YOUR_CALM), if it is still being sent.
  void cut(std::int32_t stream_id);

  // Resets the streams that have had their time, counted to `deadline`: a reply submitted before
  // it and not yet taken whole by the client (the reply is let go), and a request begun before it
  // whose input has not ended and that no handler is at work on or reply being sent for. A client
  // that asks and never reads, or trickles a request's bytes, holds nothing for long.
  void expire(std::chrono::steady_clock::time_point deadline);

 private:
  struct Stream {
    std::int32_t id = 0;
    std::string method;
    std::string path;
    std::optional<std::string> content_type;
    std::optional<std::string> authority;
    bool has_origin = false;
    std::string body;
    bool body_too_large = false;
    // When its first frame came, and whether its last one has.
    std::chrono::steady_clock::time_point begun_at;
    bool input_ended = false;
    bool dispatched = false;
    // Handed to run_blocking, its reply not back yet.
    bool with_handler = false;
    // A reset of ours is on its way: nothing more is done for it.
    bool reset = false;
    Routing routing;
    // The reply while it is being sent, and since when.
    Reply reply;
    std::size_t sent = 0;
    bool replying = false;
    std::chrono::steady_clock::time_point replied_at;
    std::string content_length;
    // The hold on the log rendering the reply shares, while it is being sent (let go before `reply`).
    HeldReplies::Hold held_reply;
  };

  // False when the request may not be served: the session is to end.
  bool dispatch(Stream& stream);
  // Lets go of the reply (and its hold) of a stream that is no longer sending it.
  static void drop_reply(Stream& stream);
  void respond(Stream& stream, Reply reply);
  Stream* find_stream(std::int32_t id);
  void drop_body(Stream& stream);

  // Ends the connection for a fault of the client's that nghttp2 lets pass: GOAWAY with `code`,
  // then the close; no request after it is served.
  bool fail_connection(std::uint32_t code);  // false when nghttp2 has no memory for it
  // Before nghttp2 takes a frame: the connection errors it lets pass (see on_begin_frame).
  bool check_frame_head(const nghttp2_frame_hd& head);
  // A SETTINGS frame has been applied: whether its SETTINGS_INITIAL_WINDOW_SIZE took a stream's
  // window past the largest there may be.
  bool check_initial_window(const nghttp2_settings& settings);
  void remember_reset(std::int32_t id);
  bool reset_recently(std::int32_t id) const;

  // Called from inside nghttp2: nothing may be thrown through its frames.
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd*, void*) noexcept;
  static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*) noexcept;
  static int on_invalid_frame_recv(nghttp2_session*, const nghttp2_frame*, int, void*) noexcept;
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*) noexcept;
  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                       const std::uint8_t*, std::size_t, std::uint8_t, void*) noexcept;
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*) noexcept;
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*,
                                std::size_t, void*) noexcept;
  static int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void*) noexcept;
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                           nghttp2_data_source*, void*) noexcept;

  const Router& router_;
  std::shared_ptr<const Caller> caller_;
  std::function<void(std::int32_t)> abandoned_;
  RunBlocking run_blocking_;
  MayServe may_serve_;
  HeldReplies* held_replies_;
  std::weak_ptr<HeldReplies::Owner> reply_owner_;
  // nghttp2's memory and the stream records'; outlives both.
  BlockPool pool_;
  nghttp2_session* session_ = nullptr;
  // By id; the records stay put until erased. In the pool, like nghttp2's own.
  std::pmr::unordered_map<std::int32_t, Stream> streams_{&pool_};
  // Bytes of start bodies held by the connection's streams, together.
  std::size_t body_bytes_ = 0;
  // The highest stream id a HEADERS frame of the client's has named: every stream it opens from
  // now on must have a higher one.
  std::int32_t highest_stream_ = 0;
  // The streams we reset lately, oldest first: the client may still send frames on them that
  // were on their way when it got the reset (trailers among them), which are ignored.
  struct Reset {
    std::int32_t id;
    std::chrono::steady_clock::time_point at;
  };
  std::pmr::vector<Reset> resets_{&pool_};
  // The streams' send windows and the client's SETTINGS_INITIAL_WINDOW_SIZE as they were before
  // the SETTINGS frame now being read.
  std::pmr::vector<std::pair<std::int32_t, std::int32_t>> windows_before_settings_{&pool_};
  std::uint32_t initial_window_before_settings_ = 0;
  // A connection error of ours has been sent or is on its way.
  bool failed_ = false;
};

}  // namespace qh::protocol
