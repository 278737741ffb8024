// The route table, its gates, the choice of rejection and the reply conventions. No I/O here: the
// framing layers turn bytes into a RequestHead (and a body for `start`) and a Reply back into bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/caller.hpp"
#include "protocol/start_params.hpp"

namespace qh::protocol {

inline constexpr std::string_view kTextPlainUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kTextPlain = "text/plain";

// The largest `start` body held in memory. A valid one is far smaller: Windows command lines are
// limited to 32,767 characters.
inline constexpr std::size_t kStartBodyLimit = 1024 * 1024;

// What a framing layer knows of a request once its head has arrived.
struct RequestHead {
  std::string_view method;
  std::string_view target;  // as received: not percent-decoded, query included
  std::optional<std::string_view> content_type;
  // Host (HTTP/1.x) or :authority (HTTP/2), when the request names one.
  std::optional<std::string_view> host;
  bool has_origin = false;  // the request carries an Origin header
  // Who sent it and over what: handed to the handlers of start and stop.
  RequestOrigin origin;
};

struct Reply {
  int status = 200;
  std::string_view content_type = kTextPlainUtf8;  // always one of the static texts above
  std::string body;
  // A body shared with other replies (the log ring's rendering), sent in place of `body` and
  // never copied: many readers of a large ring hold one text between them.
  std::shared_ptr<const std::string> shared_body;
  // A body that lives as long as the program (the expected digest), sent in place of `body`
  // without a copy.
  std::string_view static_body;

  std::string_view text() const {
    if (shared_body) return *shared_body;
    return static_body.empty() ? std::string_view(body) : static_body;
  }
};

enum class RejectionKind : std::uint8_t {
  path_mismatch,
  method_mismatch,
  unsupported_content_type,
  body_read_failure,
  body_decode_failure,
};

struct Rejection {
  RejectionKind kind;
  int status;
  std::string text;
};

// The four-step choice between the rejection kept so far and the next route's rejection.
const Rejection& choose_rejection(const Rejection& kept, const Rejection& next);

// Gate pieces, exposed for their tables of tests.
bool host_is_loopback(std::string_view host);
std::string_view first_path_segment(std::string_view target);
// The host (port included) that an absolute-form target names; nullopt for other targets.
std::optional<std::string_view> target_host(std::string_view target);
bool content_type_accepted(std::string_view value);

enum class RouteId : std::uint8_t { ping, start, stop, logs };

// What the first stage of a start (the verification of the file) hands on.
struct StartVerdict {
  StartVerdict() = default;
  StartVerdict(std::string refusal) : text(std::move(refusal)) {}  // a refusal, or any final text

  std::string text;  // the reply when there is no launch
  // Set when the file has passed: the second stage (stop the old process, create the new one),
  // which owns the verified file and returns the reply text.
  std::function<std::string()> launch;
};

// The handler hooks of the routes that need the managed-process code. `start` and `stop` may
// block (hashing, waiting for a process): the framing layers run them off the I/O threads.
struct Handlers {
  // The verification: it may wait in the file system for as long as another account likes, so it
  // must touch nothing that other requests need (the process slot, the log ring); the launch it
  // hands on does, and is run apart from it.
  std::function<StartVerdict(StartParams, const RequestOrigin&)> start;
  std::function<std::string(const RequestOrigin&)> stop;
  std::function<std::shared_ptr<const std::string>()> logs;
  // A start the framing layer refused before any verification (verifications at their bound or
  // past the account's share), with the text its client is answered, for its audit record; may
  // be empty. Called on an event loop: it must not wait.
  std::function<void(const StartParams&, const RequestOrigin&, std::string_view reply)> refused_busy;
};

// Where routing stands for one request.
struct Routing {
  enum class Step : std::uint8_t {
    reply,            // `reply` is final (ping, or the chosen rejection)
    read_start_body,  // the start route's head gates passed: read the body, then finish_start
    run_start,        // verify the file that `params` names
    run_launch,       // the verification passed: run `launch`
    run_stop,
    run_logs,
  };
  Step step = Step::reply;
  Reply reply;
  StartParams params;
  // Who sent the request (for the routes that run a handler; empty for ping and rejections).
  RequestOrigin origin;
  std::function<std::string()> launch;
  // The routes after `start` still to be walked, and the rejection kept so far.
  std::size_t next_route = 0;
  std::optional<Rejection> kept;
};

// True for the routing steps whose handler may block (hashing a file, waiting for a process):
// the framing layers run those off their I/O threads.
inline bool runs_blocking(const Routing& routing) {
  return routing.step == Routing::Step::run_start || routing.step == Routing::Step::run_launch ||
         routing.step == Routing::Step::run_stop;
}

// True for a start's verification, which may wait in the file system without end: it runs on a
// thread of its own, never on the threads that stop and launch use.
inline bool runs_verification(const Routing& routing) { return routing.step == Routing::Step::run_start; }

class Router {
 public:
  explicit Router(Handlers handlers);

  // Walks the route table with what the head tells.
  Routing route(const RequestHead& head) const;

  // Completes the start route's gate after its body was read (or failed to be, with `read_error`
  // describing why and `status` 400 or 413).
  Routing finish_start(Routing routing, std::string_view body) const;
  Routing fail_start_body(Routing routing, int status, std::string_view read_error) const;
  // The start body is larger than kStartBodyLimit: 413.
  Routing refuse_oversized_start(Routing routing) const;

  // Runs the handler that `routing` names and wraps its text in the route's reply (a start's
  // verification and launch one after the other).
  Reply run(Routing&& routing) const;

  // The start route's verification, to be called on a thread of its own without the router, and
  // what follows it: the refusal's reply, or the launch (a run_launch step).
  const std::function<StartVerdict(StartParams, const RequestOrigin&)>& verification() const { return handlers_.start; }
  // Records a start refused before its verification (verifications at their bound or past the
  // account's share), answered with `reply`.
  void refused_busy(const StartParams& params, const RequestOrigin& origin, std::string_view reply) const {
    if (handlers_.refused_busy) handlers_.refused_busy(params, origin, reply);
  }
  static Routing after_verification(StartVerdict verdict);

  // Routes and serves a whole request synchronously (tests and fuzzers).
  Reply serve(const RequestHead& head, std::string_view body) const;

 private:
  Routing walk(std::size_t from, std::optional<Rejection> kept, std::string_view method,
               std::string_view segment, std::optional<std::string_view> content_type) const;
  Routing reject_start(Routing routing, Rejection rejection) const;

  Handlers handlers_;
};

Reply text_reply(std::string text);
Reply rejection_reply(const Rejection& rejection);

}  // namespace qh::protocol
