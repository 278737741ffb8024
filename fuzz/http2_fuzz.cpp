// Feeds arbitrary bytes, after the client preface, into the HTTP/2 engine with the real route
// table (and handlers that do nothing), completes what it hands out, and drains its output.
// Any crash or sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_router.hpp"
#include "protocol/http2_session.hpp"

using qh::fuzz::router;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::pair<std::int32_t, qh::protocol::Routing>> blocked;
  qh::protocol::Http2Session session(router(), [&](std::int32_t id, qh::protocol::Routing routing) {
    blocked.emplace_back(id, std::move(routing));
  });
  if (!session.ok()) __builtin_trap();
  static const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  if (!session.receive(preface.data(), preface.size())) __builtin_trap();
  std::string out;
  // The input arrives in two reads, split where its first byte says, as a socket may deliver it.
  const std::size_t split = size > 0 ? data[0] % (size + 1) : 0;
  for (const auto& [from, to] : {std::pair{std::size_t{0}, split}, std::pair{split, size}}) {
    if (!session.receive(reinterpret_cast<const char*>(data) + from, to - from)) return 0;
    for (auto& [id, routing] : blocked) session.complete(id, router().run(std::move(routing)));
    blocked.clear();
    out.clear();
    if (!session.produce(out, 1 << 20)) return 0;
  }
  return 0;
}
