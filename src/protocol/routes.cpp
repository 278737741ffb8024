#include "protocol/routes.hpp"

#include <array>
#include <utility>

#include "common/ascii.hpp"
#include "common/expected_digest.hpp"

namespace qh::protocol {
namespace {

constexpr std::string_view kMethodNotAllowed = "HTTP method not allowed";
constexpr std::string_view kUnsupportedContentType = "The request's content-type is not supported";
constexpr std::string_view kBodyReadError = "Request body read error: ";
constexpr std::string_view kBodyDecodeError = "Request body deserialize error: ";
constexpr std::string_view kOriginRefused = "Requests from web pages are not served";
constexpr std::string_view kHostRefused = "Only requests for 127.0.0.1, localhost or [::1] are served";

struct RouteEntry {
  std::string_view method;
  std::string_view segment;
  RouteId id;
};

constexpr std::array<RouteEntry, 4> kRoutes{{
    {"GET", "ping", RouteId::ping},
    {"POST", "start", RouteId::start},
    {"POST", "stop", RouteId::stop},
    {"GET", "logs", RouteId::logs},
}};
constexpr std::size_t kStartIndex = 1;

Rejection method_mismatch() {
  return {RejectionKind::method_mismatch, 405, std::string(kMethodNotAllowed)};
}

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}


// A media type parser: type "/" subtype *( OWS ";" OWS [ token "=" ( token / quoted-string ) ] ).
class MediaTypeReader {
 public:
  explicit MediaTypeReader(std::string_view s) : s_(s) {}

  bool read(std::string_view& type, std::string_view& subtype) {
    skip_ows();
    if (!token(type) || !eat('/') || !token(subtype)) return false;
    for (;;) {
      skip_ows();
      if (at_end()) return true;
      if (!eat(';')) return false;
      skip_ows();
      if (at_end() || peek() == ';') continue;  // empty parameter
      std::string_view name, value;
      if (!token(name) || !eat('=')) return false;
      if (peek() == '"') {
        if (!quoted_string()) return false;
      } else if (!token(value)) {
        return false;
      }
    }
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  bool eat(char c) {
    if (peek() != c || at_end()) return false;
    ++i_;
    return true;
  }
  void skip_ows() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  bool token(std::string_view& out) {
    const std::size_t begin = i_;
    while (!at_end() && is_tchar(s_[i_])) ++i_;
    out = s_.substr(begin, i_ - begin);
    return !out.empty();
  }
  bool quoted_string() {
    ++i_;  // opening quote
    while (!at_end()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (at_end()) return false;
        ++i_;
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

const Rejection& choose_rejection(const Rejection& kept, const Rejection& next) {
  if (next.kind == RejectionKind::path_mismatch) return kept;
  if (kept.kind == RejectionKind::path_mismatch) return next;
  if (kept.kind == RejectionKind::method_mismatch) return next;
  if (next.kind == RejectionKind::method_mismatch) return kept;
  return next.status >= kept.status ? next : kept;
}

std::optional<std::string_view> target_host(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::nullopt;
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view authority = target.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // userinfo "@" host: the host is what follows the last "@".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

std::string_view first_path_segment(std::string_view target) {
  // An absolute-form target (a request through a proxy) carries the path after its authority.
  if (!target.empty() && target.front() != '/') {
    if (const auto scheme_end = target.find("://"); scheme_end != std::string_view::npos) {
      const auto path_begin = target.find_first_of("/?", scheme_end + 3);
      target = path_begin == std::string_view::npos || target[path_begin] == '?'
                   ? std::string_view("/")
                   : target.substr(path_begin);
    }
  }
  target = target.substr(0, target.find('?'));
  if (!target.empty() && target.front() == '/') target.remove_prefix(1);
  return target.substr(0, target.find('/'));
}

bool host_is_loopback(std::string_view host) {
  std::string_view name = host;
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    name = host.substr(0, colon);
  }
  return name == "127.0.0.1" || name == "[::1]" || qh::ascii_iequals(name, "localhost");
}

bool content_type_accepted(std::string_view value) {
  for (const char c : value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  std::string_view type, subtype;
  if (!MediaTypeReader(value).read(type, subtype)) return false;
  subtype = subtype.substr(0, subtype.find('+'));
  return qh::ascii_iequals(type, "application") && qh::ascii_iequals(subtype, "json");
}

namespace {

// Folds one route's rejection into the one kept so far.
void keep_rejection(std::optional<Rejection>& kept, Rejection&& next) {
  if (!kept || &choose_rejection(*kept, next) == &next) kept = std::move(next);
}

}  // namespace

Reply text_reply(std::string text) { return Reply{200, kTextPlainUtf8, std::move(text), nullptr, {}}; }

Reply rejection_reply(const Rejection& rejection) {
  return Reply{rejection.status, kTextPlainUtf8, rejection.text, nullptr, {}};
}

Router::Router(Handlers handlers) : handlers_(std::move(handlers)) {}

Routing Router::route(const RequestHead& head) const {
  // A web page in a local browser can reach the loopback port too: refuse what a browser adds
  // to cross-site requests (Origin) and what DNS rebinding cannot hide (a foreign Host), before
  // any route runs.
  // An empty Host names no host (HTTP/1.1 sends one for a target without an authority), so it is
  // no foreign one. The authority of an absolute-form target counts as much as the Host, which
  // a server is told to ignore in its favour.
  const std::optional<std::string_view> named = target_host(head.target);
  const bool foreign_host = (head.host && !head.host->empty() && !host_is_loopback(*head.host)) ||
                            (named && !host_is_loopback(*named));
  if (head.has_origin || foreign_host) {
    Routing routing;
    routing.reply = Reply{403, kTextPlainUtf8, std::string(head.has_origin ? kOriginRefused : kHostRefused), nullptr, {}};
    return routing;
  }
  Routing routing = walk(0, std::nullopt, head.method, first_path_segment(head.target), head.content_type);
  if (routing.step != Routing::Step::reply) routing.origin = head.origin;
  return routing;
}

Routing Router::walk(std::size_t from, std::optional<Rejection> kept, std::string_view method,
                     std::string_view segment,
                     std::optional<std::string_view> content_type) const {
  for (std::size_t i = from; i < kRoutes.size(); ++i) {
    const RouteEntry& route = kRoutes[i];
    std::optional<Rejection> rejection;
    if (method != route.method) {
      rejection = method_mismatch();
    } else if (segment != route.segment) {
      rejection = Rejection{RejectionKind::path_mismatch, 404, {}};
    } else if (route.id == RouteId::start && content_type && !content_type_accepted(*content_type)) {
      rejection = Rejection{RejectionKind::unsupported_content_type, 415,
                            std::string(kUnsupportedContentType)};
    }
    if (rejection) {
      keep_rejection(kept, std::move(*rejection));
      continue;
    }
    Routing routing;
    routing.next_route = i + 1;
    routing.kept = std::move(kept);
    switch (route.id) {
      case RouteId::ping:
        routing.reply = Reply{200, kTextPlainUtf8, {}, nullptr, expected_digest};
        break;
      case RouteId::start:
        routing.step = Routing::Step::read_start_body;
        break;
      case RouteId::stop:
        routing.step = Routing::Step::run_stop;
        break;
      case RouteId::logs:
        routing.step = Routing::Step::run_logs;
        break;
    }
    return routing;
  }
  // The table holds both methods, so some route always raised a rejection.
  Routing routing;
  routing.reply = rejection_reply(*kept);
  return routing;
}

Routing Router::reject_start(Routing routing, Rejection rejection) const {
  std::optional<Rejection> kept = std::move(routing.kept);
  keep_rejection(kept, std::move(rejection));
  // The start route's head gates passed, so the request is a POST whose segment is "start".
  return walk(routing.next_route, std::move(kept), kRoutes[kStartIndex].method,
              kRoutes[kStartIndex].segment, std::nullopt);
}

Routing Router::finish_start(Routing routing, std::string_view body) const {
  StartParamsResult decoded = decode_start_params(body);
  if (auto* description = std::get_if<std::string>(&decoded)) {
    std::string text;
    text.reserve(kBodyDecodeError.size() + description->size());
    text.append(kBodyDecodeError).append(*description);
    return reject_start(std::move(routing),
                        Rejection{RejectionKind::body_decode_failure, 400, std::move(text)});
  }
  routing.step = Routing::Step::run_start;
  routing.params = std::get<StartParams>(std::move(decoded));
  return routing;
}

Routing Router::refuse_oversized_start(Routing routing) const {
  return fail_start_body(std::move(routing), 413, "body limit exceeded");
}

Routing Router::fail_start_body(Routing routing, int status, std::string_view read_error) const {
  std::string text(kBodyReadError);
  text.append(read_error);
  return reject_start(std::move(routing),
                      Rejection{RejectionKind::body_read_failure, status, std::move(text)});
}

Reply Router::run(Routing&& routing) const {
  switch (routing.step) {
    case Routing::Step::run_start:
      return run(after_verification(handlers_.start(std::move(routing.params), routing.origin)));
    case Routing::Step::run_launch:
      return text_reply(routing.launch());
    case Routing::Step::run_stop:
      return text_reply(handlers_.stop(routing.origin));
    case Routing::Step::run_logs:
      return Reply{200, kTextPlain, {}, handlers_.logs(), {}};
    case Routing::Step::reply:
    case Routing::Step::read_start_body:
      break;
  }
  return std::move(routing.reply);
}

Routing Router::after_verification(StartVerdict verdict) {
  Routing routing;
  if (verdict.launch) {
    routing.step = Routing::Step::run_launch;
    routing.launch = std::move(verdict.launch);
  } else {
    routing.reply = text_reply(std::move(verdict.text));
  }
  return routing;
}

Reply Router::serve(const RequestHead& head, std::string_view body) const {
  Routing routing = route(head);
  if (routing.step == Routing::Step::read_start_body) {
    routing = body.size() > kStartBodyLimit
                  ? refuse_oversized_start(std::move(routing))
                  : finish_start(std::move(routing), body);
  }
  return run(std::move(routing));
}

}  // namespace qh::protocol
