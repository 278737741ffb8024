// Hostile HTTP/2 clients, frame by frame on raw sockets: rapid resets, endless CONTINUATION,
// SETTINGS and PING floods from a client that never reads, header lists at the advertised
// 16 MiB limit, and many connections holding many streams open. Through each attack the service
// must keep answering GET /ping on other connections, keep its resident memory bounded, and end
// the attacker's connection where nghttp2's protections (or our own client timeout) say so.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"

namespace qh::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// ---- Frames (RFC 9113, section 6) ----

enum FrameType : std::uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriorityFrame = 0x2,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPushPromise = 0x5,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};
constexpr std::uint8_t kEndStream = 0x1;
constexpr std::uint8_t kAck = 0x1;
constexpr std::uint8_t kEndHeaders = 0x4;
constexpr std::uint8_t kPadded = 0x8;
constexpr std::uint8_t kPriority = 0x20;

constexpr std::uint32_t kProtocolError = 0x1;
constexpr std::uint32_t kFlowControlError = 0x3;
constexpr std::uint32_t kStreamClosed = 0x5;
constexpr std::uint32_t kFrameSizeError = 0x6;
constexpr std::uint32_t kCompressionError = 0x9;
constexpr std::uint32_t kCancel = 0x8;
constexpr std::uint32_t kRefusedStream = 0x7;
constexpr std::uint32_t kEnhanceYourCalm = 0xb;

// What the service advertises in SETTINGS_MAX_HEADER_LIST_SIZE and SETTINGS_MAX_CONCURRENT_STREAMS.
constexpr std::size_t kMaxHeaderListSize = 16 * 1024 * 1024;
constexpr int kMaxConcurrentStreams = 128;
constexpr std::size_t kMaxFrameSize = 16384;

constexpr std::size_t kMiB = 1024 * 1024;
// How much the service's resident memory may grow during one attack. The debug build runs under
// AddressSanitizer, whose quarantine keeps up to 256 MiB of freed blocks resident: there resident
// memory follows how much was allocated, not only how much is held. The PING flood, whose every
// acknowledgement is one short-lived allocation in nghttp2, grows it by about 64 MiB that way
// (under 4 MiB without the quarantine). The bound is still well below what the attacks would
// cost a service that kept what they send.
constexpr std::size_t kGrowthBound = 128 * kMiB;

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::uint32_t read_be32(std::string_view s) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}

std::string rst_stream(std::uint32_t stream, std::uint32_t code) { return h2_frame(kRstStream, 0, stream, be32(code)); }

const char* error_name(std::uint32_t code) {
  static const char* const names[] = {"NO_ERROR",       "PROTOCOL_ERROR",      "INTERNAL_ERROR",
                                      "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT", "STREAM_CLOSED",
                                      "FRAME_SIZE_ERROR", "REFUSED_STREAM",    "CANCEL",
                                      "COMPRESSION_ERROR", "CONNECT_ERROR",    "ENHANCE_YOUR_CALM",
                                      "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
  return code < std::size(names) ? names[code] : "unknown error";
}

// ---- Field blocks (HPACK, RFC 7541), without Huffman coding ----

// An integer with an n-bit prefix; `first` carries the representation's pattern bits.
std::string hpack_int(std::uint8_t first, int prefix_bits, std::size_t value) {
  const std::size_t max = (std::size_t{1} << prefix_bits) - 1;
  if (value < max) return {static_cast<char>(first | value)};
  std::string out = {static_cast<char>(first | max)};
  for (value -= max; value >= 128; value >>= 7) out.push_back(static_cast<char>(value % 128 + 128));
  out.push_back(static_cast<char>(value));
  return out;
}

std::string hpack_string(std::string_view s) { return hpack_int(0x00, 7, s.size()) + std::string(s); }

// A field the decoder does not add to its table.
std::string literal(std::string_view name, std::string_view value) {
  return std::string(1, '\0') + hpack_string(name) + hpack_string(value);
}

// A field the decoder adds to its dynamic table, where it becomes entry 62 (the newest).
std::string literal_indexed(std::string_view name, std::string_view value) {
  return std::string(1, '\x40') + hpack_string(name) + hpack_string(value);
}

std::string indexed(std::size_t index) { return hpack_int(0x80, 7, index); }

// A field's size as the header-list limit counts it (RFC 9113, section 6.5.2).
std::size_t field_size(std::string_view name, std::string_view value) { return name.size() + value.size() + 32; }

struct FieldBlock {
  std::string bytes;
  std::size_t list_size = 0;
  void add(std::string_view name, std::string_view value) {
    bytes += literal(name, value);
    list_size += field_size(name, value);
  }
};

FieldBlock request_fields(std::string_view method, std::string_view path,
                          std::string_view content_type = {}) {
  FieldBlock block;
  block.add(":method", method);
  block.add(":scheme", "http");
  block.add(":path", path);
  block.add(":authority", "127.0.0.1");
  if (!content_type.empty()) block.add("content-type", content_type);
  return block;
}

std::string request(std::uint32_t stream, std::string_view method, std::string_view path, bool end_stream,
                    std::string_view content_type = {}) {
  return h2_frame(kHeaders, kEndHeaders | (end_stream ? kEndStream : 0), stream,
               request_fields(method, path, content_type).bytes);
}

// A header block cut into a HEADERS frame and as many CONTINUATION frames as it takes.
std::string header_block_frames(std::uint32_t stream, std::string_view block, std::size_t piece, bool end_stream) {
  std::string out;
  for (std::size_t at = 0; at == 0 || at < block.size(); at += piece) {
    const bool first = at == 0;
    const bool last = at + piece >= block.size();
    const std::uint8_t flags = (last ? kEndHeaders : 0) | (first && end_stream ? kEndStream : 0);
    out += h2_frame(first ? kHeaders : kContinuation, flags, stream, block.substr(at, piece));
  }
  return out;
}

const std::string& preface() {
  static const std::string p = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(kSettings, 0, 0, "");
  return p;
}

// ---- A client on a raw socket that records what the server did with its connection ----

class RawClient {
 public:
  RawClient() : fd_(open_connection()) {
    if (fd_ < 0) return;
    // Small buffers on our side, so that what the connection takes is mostly what the server
    // read, and what the server sends to a client that does not read piles up at the server.
    const int buffer = 64 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    send(preface(), false, Clock::now() + 10s);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Sends `bytes` until all are taken, the server ends the connection or `deadline` passes, and
  // reads what comes back meanwhile when `reading`. Returns the bytes the connection took.
  std::size_t send(std::string_view bytes, bool reading, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size() && !ended_ && fd_ >= 0) {
      pollfd p{fd_, static_cast<short>(POLLOUT | (reading ? POLLIN : 0)), 0};
      if (::poll(&p, 1, millis_until(deadline)) <= 0) break;
      if ((p.revents & POLLIN) != 0) read_available();
      if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        end(true);
      }
    }
    return sent;
  }

  // Reads until `done` holds, the server ends the connection, or `timeout` passes.
  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done() && !ended_ && fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, millis_until(deadline)) <= 0) break;
      read_available();
    }
    return done();
  }

  // Reads until the server ends the connection (true) or `timeout` passes.
  bool wait_for_end(std::chrono::milliseconds timeout) {
    return read_until([this] { return ended_; }, timeout);
  }

  // Waits, reading nothing, until the server ends the connection (true) or `timeout` passes.
  bool wait_for_end_unread(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!ended_ && fd_ >= 0) {
      pollfd p{fd_, POLLRDHUP, 0};
      if (::poll(&p, 1, millis_until(deadline)) <= 0) break;
      if ((p.revents & (POLLERR | POLLHUP | POLLRDHUP)) == 0) continue;
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
      end(error != 0);
    }
    return ended_;
  }

  // Reads whatever is still waiting; returns how many bytes that was.
  std::size_t drain() {
    const std::size_t before = received_;
    if (fd_ >= 0) read_available();
    return received_ - before;
  }

  bool ended() const { return ended_; }
  // When this client first saw the end (no earlier than the server ended the connection).
  Clock::time_point ended_at() const { return ended_at_; }
  const std::optional<std::uint32_t>& goaway_error() const { return goaway_error_; }
  std::uint32_t goaway_last_stream() const { return goaway_last_stream_; }
  // RST_STREAM error codes by stream.
  const std::map<std::uint32_t, std::uint32_t>& resets() const { return resets_; }
  // Streams whose response began with :status 200.
  std::size_t ok_responses() const { return ok_responses_; }
  // Response HEADERS of any status.
  std::size_t responses() const { return responses_; }
  std::size_t received() const { return received_; }
  // PING acknowledgements: the server has taken everything sent before the PING.
  std::size_t ping_acks() const { return ping_acks_; }

  // How the server ended the connection, in words for the test's output.
  std::string ending() const {
    std::ostringstream s;
    if (goaway_error_) s << "GOAWAY " << error_name(*goaway_error_) << " (last stream " << goaway_last_stream_ << "), then ";
    if (!ended_) {
      s << "still open";
    } else {
      s << (reset_ ? "reset" : "closed");
    }
    return s.str();
  }

 private:
  static int millis_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }

  void end(bool reset) {
    if (!ended_) ended_at_ = Clock::now();
    ended_ = true;
    reset_ = reset_ || reset;
  }

  void read_available() {
    for (;;) {
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        received_ += static_cast<std::size_t>(n);
        inbox_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        end(false);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        end(true);
      }
      break;
    }
    parse();
  }

  void parse() {
    std::size_t at = 0;
    while (inbox_.size() - at >= 9) {
      const std::string_view head(inbox_.data() + at, 9);
      const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(head[0])) << 16 |
                                 static_cast<std::size_t>(static_cast<unsigned char>(head[1])) << 8 |
                                 static_cast<unsigned char>(head[2]);
      if (inbox_.size() - at - 9 < length) break;
      const auto type = static_cast<std::uint8_t>(head[3]);
      const auto flags = static_cast<std::uint8_t>(head[4]);
      const std::uint32_t stream = read_be32(head.substr(5)) & 0x7fffffff;
      std::string_view payload(inbox_.data() + at + 9, length);
      if (type == kGoaway && payload.size() >= 8) {
        goaway_last_stream_ = read_be32(payload) & 0x7fffffff;
        goaway_error_ = read_be32(payload.substr(4));
      } else if (type == kPing && (flags & kAck) != 0) {
        ++ping_acks_;
      } else if (type == kRstStream && payload.size() == 4) {
        resets_[stream] = read_be32(payload);
      } else if (type == kHeaders) {
        if ((flags & kPadded) != 0 && !payload.empty()) {
          payload = payload.substr(1, payload.size() - 1 - std::min<std::size_t>(payload.size() - 1,
                                                                                static_cast<unsigned char>(payload[0])));
        }
        if ((flags & kPriority) != 0) payload.remove_prefix(std::min<std::size_t>(5, payload.size()));
        ++responses_;
        // The encoder sends :status first, and 200 as static table entry 8.
        if (!payload.empty() && static_cast<unsigned char>(payload[0]) == 0x88) ++ok_responses_;
      }
      at += 9 + length;
    }
    inbox_.erase(0, at);
  }

  int fd_;
  std::string inbox_;
  bool ended_ = false;
  Clock::time_point ended_at_;
  bool reset_ = false;
  std::size_t received_ = 0;
  std::optional<std::uint32_t> goaway_error_;
  std::uint32_t goaway_last_stream_ = 0;
  std::map<std::uint32_t, std::uint32_t> resets_;
  std::size_t responses_ = 0;
  std::size_t ok_responses_ = 0;
  std::size_t ping_acks_ = 0;
};

// ---- The service's resident memory ----

// Samples the service's VmRSS on a thread of its own from construction to finish() (Linux only).
class MemoryWatch {
 public:
  MemoryWatch() {
    if (service().is_windows()) return;
    pid_ = service().pid();
    if (pid_ <= 0) return;
    before_ = peak_ = resident_kib(pid_);
    sampler_ = std::thread([this] {
      while (!done_) {
        peak_ = std::max<std::size_t>(peak_, resident_kib(pid_));
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~MemoryWatch() { stop(); }

  bool measuring() const { return pid_ > 0; }
  std::size_t before() const { return before_; }
  std::size_t peak() const { return peak_; }
  std::size_t after() const { return after_; }

  void finish() {
    stop();
    if (measuring()) {
      std::this_thread::sleep_for(300ms);
      after_ = resident_kib(pid_);
      peak_ = std::max(peak_.load(), after_);
    }
  }

 private:
  void stop() {
    done_ = true;
    if (sampler_.joinable()) sampler_.join();
  }

  int pid_ = -1;
  std::size_t before_ = 0;
  std::atomic<std::size_t> peak_ = 0;
  std::size_t after_ = 0;
  std::atomic<bool> done_ = false;
  std::thread sampler_;
};

std::string mib(std::size_t kib) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(1) << static_cast<double>(kib) / 1024.0 << " MiB";
  return s.str();
}

// ---- The harness ----

// Runs `attack` on a thread of its own while GET /ping over HTTP/2 on fresh connections is asked
// again and again, then once more after it; checks every one is answered and that the service's
// memory stayed within the bound. `attack` returns a line about what it sent and how it ended.
void under_attack(const std::string& name, const std::function<std::string()>& attack) {
  MemoryWatch memory;
  if (!service().is_windows()) {
    EXPECT_TRUE(memory.measuring()) << "the service process was not found";
  }
  auto running = std::async(std::launch::async, attack);
  int pings = 0;
  do {
    EXPECT_EQ(get(Protocol::http2, "/ping").status, 200) << "during the " << name;
    ++pings;
  } while (running.wait_for(0s) != std::future_status::ready);
  const std::string outcome = running.get();
  EXPECT_EQ(get(Protocol::http2, "/ping").status, 200) << "after the " << name;
  memory.finish();

  std::cout << "[ attack   ] " << name << ": " << outcome << "; " << pings << " pings answered during it";
  if (memory.measuring()) {
    std::cout << "; service VmRSS before " << mib(memory.before()) << ", peak " << mib(memory.peak())
              << ", after " << mib(memory.after());
  }
  std::cout << std::endl;
  if (memory.measuring()) {
    EXPECT_LT((memory.peak() - memory.before()) * 1024, kGrowthBound)
        << name << ": the service grew from " << mib(memory.before()) << " to " << mib(memory.peak());
  }
}

// ---- The attacks ----

// Start bodies of up to the body limit each, kept open on eight streams of one connection (sent
// one after the other, none ended yet). The connection holds four such bodies at most: the fifth
// and later streams are reset once their bytes would take it past that; the first four are
// answered when they end.
TEST(Http2Abuse, StartBodiesHeldOnOneConnectionAreBounded) {
  constexpr std::uint32_t kStreams = 8;
  constexpr std::size_t kFramesPerBody = 63;  // 63 x 16 KiB, just under the 1 MiB body limit
  const std::string chunk(kMaxFrameSize, ' ');
  std::string bytes;
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    bytes += request(2 * i + 1, "POST", "/start", false, "application/json");
    for (std::size_t f = 0; f < kFramesPerBody; ++f) bytes += h2_frame(kData, 0, 2 * i + 1, chunk);
  }
  for (std::uint32_t i = 0; i < kStreams; ++i) bytes += h2_frame(kData, kEndStream, 2 * i + 1, "");
  RawClient client;
  ASSERT_TRUE(client.connected());
  // Well-behaved but for holding its bodies: it acknowledges the server's settings (the 1 MiB
  // stream window among them, which the server applies once acknowledged) before any data.
  ASSERT_TRUE(client.read_until([&] { return client.received() > 0; }, 10s));
  bytes = h2_frame(kSettings, kAck, 0, "") + bytes;
  under_attack("start bodies held on 8 streams", [&] {
    const std::size_t taken = client.send(bytes, true, Clock::now() + 20s);
    client.read_until([&] { return client.responses() + client.resets().size() >= kStreams; }, 20s);
    return std::to_string(taken) + " of " + std::to_string(bytes.size()) + " bytes taken; " +
           std::to_string(client.responses()) + " answered, " + std::to_string(client.resets().size()) + " reset";
  });
  EXPECT_EQ(client.responses(), 4u);
  const std::map<std::uint32_t, std::uint32_t> reset{
      {9, kEnhanceYourCalm}, {11, kEnhanceYourCalm}, {13, kEnhanceYourCalm}, {15, kEnhanceYourCalm}};
  EXPECT_EQ(client.resets(), reset);
  EXPECT_FALSE(client.ended()) << client.ending();
}

// The service's VmData (its private writable mappings) in KiB: what it has allocated, touched or
// not. A body buffer reserved at its announced length shows here even where its pages were never
// written (resident memory shows only those written).
std::size_t data_kib(int pid) { return status_kib(pid, "VmData:"); }

// Start requests that announce a body of the largest size allowed (1 MiB) and send four bytes of
// it: 100 HTTP/1 heads read by the lean path, 100 left to Beast's parser (a Proxy-Connection
// header), and 200 HTTP/2 streams with that content-length on two connections. Their bodies grow
// with what arrives: the service holds a few bytes for each, not the 400 MiB they announce.
TEST(AnnouncedBodies, CommitNoMemoryBeforeTheirBytesArrive) {
  constexpr int kHeads = 100;
  constexpr std::uint32_t kStreamsPerConnection = 100;
  const std::string announce = "Content-Length: 1048576\r\nExpect: 100-continue\r\n";
  const std::string lean = "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + announce + "\r\n";
  const std::string general = "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: keep-alive\r\n" + announce + "\r\n";
  const bool measuring = !service().is_windows();
  const int pid = service().pid();
  const std::size_t rss_before = measuring ? resident_kib(pid) : 0, data_before = measuring ? data_kib(pid) : 0;

  std::vector<int> heads;
  for (int i = 0; i < 2 * kHeads; ++i) {
    const int fd = open_connection();
    ASSERT_GE(fd, 0);
    heads.push_back(fd);
    const std::string& head = i % 2 == 0 ? lean : general;
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // Told to send the body: the head has been read and the body is awaited.
    ASSERT_EQ(read_until_quiet(fd, 10s, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n") << "head " << i;
    ASSERT_EQ(::send(fd, "{\"pa", 4, MSG_NOSIGNAL), 4);
  }
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int c = 0; c < 2; ++c) {
    auto& client = *streams.emplace_back(std::make_unique<RawClient>());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.read_until([&] { return client.received() > 0; }, 10s));
    std::string bytes = h2_frame(kSettings, kAck, 0, "");
    for (std::uint32_t i = 0; i < kStreamsPerConnection; ++i) {
      FieldBlock block = request_fields("POST", "/start", "application/json");
      block.add("content-length", "1048576");
      bytes += h2_frame(kHeaders, kEndHeaders, 2 * i + 1, block.bytes) + h2_frame(kData, 0, 2 * i + 1, "{\"pa");
    }
    client.send(bytes, true, Clock::now() + 10s);
  }
  // What the service still had to read of them.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(get(Protocol::http1, "/ping").status, 200);
  for (const auto& client : streams) {
    client->drain();
    EXPECT_TRUE(client->resets().empty()) << client->ending();
    EXPECT_FALSE(client->ended()) << client->ending();
  }
  if (measuring) {
    const std::size_t rss_after = resident_kib(pid), data_after = data_kib(pid);
    std::cout << "[ bodies   ] " << 2 * kHeads << " HTTP/1 heads and " << 2 * kStreamsPerConnection
              << " HTTP/2 streams announcing 1 MiB, 4 bytes sent each; service VmRSS " << mib(rss_before) << " -> "
              << mib(rss_after) << ", VmData " << mib(data_before) << " -> " << mib(data_after) << std::endl;
    // 400 MiB announced; a few MiB of connections and streams is what they cost.
    EXPECT_LT(rss_after - std::min(rss_after, rss_before), 32 * 1024u);
    EXPECT_LT(data_after - std::min(data_after, data_before), 64 * 1024u);
  }
  for (const int fd : heads) ::close(fd);
}

// Only `start` reads a body: every other stream is answered as soon as its headers are routed,
// whether or when its input ends. A stop whose DATA never ends is carried out.
TEST(Http2Bodies, StreamsThatIgnoreTheBodyAreAnsweredBeforeItEnds) {
  ASSERT_EQ(post_json(Protocol::http1, "/start", start_body(service().sample_program(), "")).body, "");
  // The service's unreaped children: the managed process until a stop has ended it.
  const auto managed = [] { return children_of(service().pid()).size(); };
  if (!service().is_windows()) {
    ASSERT_EQ(managed(), 1u);
  }
  RawClient client;
  ASSERT_TRUE(client.connected());
  const std::string bytes = request(1, "GET", "/ping", false) + h2_frame(kData, 0, 1, "not the end") +
                            request(3, "POST", "/nothing", false) + request(5, "POST", "/stop", false) +
                            h2_frame(kData, 0, 5, "not the end");
  client.send(bytes, true, Clock::now() + 10s);
  EXPECT_TRUE(client.read_until([&] { return client.responses() >= 3; }, 20s))
      << client.responses() << " answered; " << client.ending();
  EXPECT_EQ(client.ok_responses(), 2u);
  if (!service().is_windows()) {
    EXPECT_EQ(managed(), 0u) << "the stop was not carried out";
  }
  // The rest of their input is taken and dropped; the connection goes on serving.
  client.send(h2_frame(kData, kEndStream, 1, "end") + h2_frame(kData, kEndStream, 3, "") +
                  h2_frame(kData, kEndStream, 5, "end") + request(7, "GET", "/ping", true),
              true, Clock::now() + 10s);
  EXPECT_TRUE(client.read_until([&] { return client.responses() >= 4; }, 20s)) << client.ending();
  EXPECT_EQ(client.ok_responses(), 3u);
  EXPECT_TRUE(client.resets().empty());
  EXPECT_FALSE(client.ended()) << client.ending();
}

// A start whose body, and a GET whose input, trickle in a byte at a time: each request has the
// client timeout from its first frame to its last, so both streams are reset (the GET's reply
// having been sent at once) while the connection, which was never silent, goes on serving.
TEST(Http2Abuse, RequestsTrickledInAreResetAfterTheClientTimeout) {
  RawClient client;
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.read_until([&] { return client.received() > 0; }, 10s));
  const auto begun = Clock::now();
  client.send(h2_frame(kSettings, kAck, 0, "") + request(1, "POST", "/start", false, "application/json") +
                  request(3, "GET", "/ping", false),
              true, Clock::now() + 10s);
  const auto give_up = begun + client_timeout() + 15s;
  std::string trickled;
  while (client.resets().empty() && !client.ended() && Clock::now() < give_up) {
    client.send(h2_frame(kData, 0, 1, "{") + h2_frame(kData, 0, 3, "."), true, Clock::now() + 5s);
    trickled += '{';
    client.read_until([&] { return !client.resets().empty(); }, 250ms);
  }
  const auto reset_after = Clock::now() - begun;
  // Both deadlines fall in the same watch of the connection; the second reset may follow in the
  // next read.
  client.read_until([&] { return client.resets().size() >= 2; }, 2s);
  EXPECT_EQ(client.resets(), (std::map<std::uint32_t, std::uint32_t>{{1, kCancel}, {3, kCancel}}))
      << trickled.size() << " bytes trickled on each; " << client.ending();
  EXPECT_GE(reset_after, client_timeout());
  EXPECT_EQ(client.responses(), 1u);  // the GET's
  client.send(request(5, "GET", "/ping", true), true, Clock::now() + 5s);
  EXPECT_TRUE(client.read_until([&] { return client.responses() >= 2; }, 10s)) << client.ending();
  EXPECT_EQ(client.ok_responses(), 2u);
  EXPECT_FALSE(client.ended()) << client.ending();
}

// Thousands of requests, each cancelled as soon as it is sent, on one connection. nghttp2 limits
// the rate of client resets and answers a burst beyond it with GOAWAY.
TEST(Http2Abuse, RapidResetIsCutOffWithGoaway) {
  constexpr std::uint32_t kRequests = 10000;
  RawClient attacker;
  ASSERT_TRUE(attacker.connected());
  std::size_t sent = 0, offered = 0;
  under_attack("rapid reset", [&] {
    std::string burst;
    for (std::uint32_t i = 0; i < kRequests; ++i) {
      const std::uint32_t stream = 2 * i + 1;
      burst += request(stream, "GET", "/ping", true) + rst_stream(stream, kCancel);
    }
    offered = burst.size();
    sent = attacker.send(burst, true, Clock::now() + 20s);
    attacker.wait_for_end(10s);
    return std::to_string(2 * kRequests) + " frames (HEADERS + RST_STREAM) offered, " + std::to_string(sent) +
           " of " + std::to_string(offered) + " bytes taken; server: " + attacker.ending();
  });
  ASSERT_TRUE(attacker.goaway_error().has_value()) << attacker.ending();
  EXPECT_NE(*attacker.goaway_error(), 0u) << error_name(*attacker.goaway_error());
  // The server stopped taking new streams before the last one.
  EXPECT_LT(attacker.goaway_last_stream(), 2 * kRequests - 1);
  EXPECT_TRUE(attacker.ended()) << attacker.ending();
}

// A header block that never ends: HEADERS without END_HEADERS, then CONTINUATION frames of valid
// fields without end. nghttp2 ends the connection after a few CONTINUATION frames instead of
// decoding all of it, so the attacker gets nowhere near sending its whole flood.
TEST(Http2Abuse, EndlessContinuationIsCutOff) {
  constexpr std::size_t kFloodBytes = 16 * kMiB;
  constexpr int kConnections = 8;
  std::string block;
  for (int i = 0; block.size() < kFloodBytes; ++i) block += literal("x-filler-" + std::to_string(i), std::string(900, 'c'));
  std::string flood = h2_frame(kHeaders, kEndStream, 1, request_fields("GET", "/ping").bytes);
  for (std::size_t at = 0; at + kMaxFrameSize <= block.size(); at += kMaxFrameSize) {
    flood += h2_frame(kContinuation, 0, 1, std::string_view(block).substr(at, kMaxFrameSize));
  }
  const std::size_t frames = 1 + block.size() / kMaxFrameSize;

  std::vector<std::unique_ptr<RawClient>> attackers;
  std::size_t sent_total = 0;
  under_attack("CONTINUATION flood", [&] {
    std::ostringstream line;
    line << kConnections << " connections each offered HEADERS + " << frames - 1 << " CONTINUATION frames ("
         << flood.size() / kMiB << " MiB); bytes taken:";
    for (int c = 0; c < kConnections; ++c) {
      auto& attacker = *attackers.emplace_back(std::make_unique<RawClient>());
      const std::size_t sent = attacker.send(flood, true, Clock::now() + 20s);
      attacker.wait_for_end(10s);
      sent_total += sent;
      line << " " << sent;
    }
    line << "; server: " << attackers.front()->ending();
    return line.str();
  });
  for (const auto& attacker : attackers) {
    EXPECT_TRUE(attacker->ended()) << attacker->ending();
    EXPECT_EQ(attacker->responses(), 0u) << "the endless request was answered";
  }
  EXPECT_LT(sent_total, kConnections * flood.size() / 2) << "the server took most of the flood";
}

// SETTINGS and PING frames each ask for an acknowledgement. A client that sends them without end
// and never reads makes the acknowledgements pile up on the server's side until nghttp2's limit
// on queued acknowledgements ends the connection.
TEST(Http2Abuse, AckFloodsFromAClientThatNeverReadsAreCutOff) {
  struct Flood {
    const char* name;
    std::string frame;
  };
  const Flood floods[] = {
      {"SETTINGS flood", h2_frame(kSettings, 0, 0, std::string("\0\x02", 2) + be32(0))},  // ENABLE_PUSH = 0
      {"PING flood", h2_frame(kPing, 0, 0, "abcdefgh")},
  };
  // Far more than the kernel's socket buffers take on the server's side (a few MiB of
  // acknowledgements) before nghttp2's queue of them fills up.
  constexpr std::size_t kFrames = 1000000;
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.name);
    std::string bytes;
    bytes.reserve(flood.frame.size() * kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) bytes += flood.frame;
    RawClient attacker;
    ASSERT_TRUE(attacker.connected());
    std::size_t sent = 0;
    under_attack(flood.name, [&] {
      sent = attacker.send(bytes, false, Clock::now() + 30s);
      attacker.wait_for_end_unread(10s);
      // Only once the connection is over is anything read: what the server had managed to send.
      const std::size_t waiting = attacker.drain();
      return std::to_string(kFrames) + " frames offered, " + std::to_string(sent / flood.frame.size()) +
             " taken (" + std::to_string(sent) + " bytes); " + std::to_string(waiting) +
             " bytes were waiting unread for the attacker; server: " + attacker.ending();
    });
    EXPECT_TRUE(attacker.ended()) << attacker.ending();
    EXPECT_LT(sent, bytes.size()) << "the server took the whole flood without ending the connection";
  }
}

// Header lists exactly at the advertised limit (16 MiB as the limit counts them). With at most a
// few CONTINUATION frames allowed per block, the only way to get there is what HPACK offers: one
// large field added to the dynamic table and then referred to thousands of times, next to a few
// large literal fields. Several such requests are held open at once before they are finished, so
// a service that kept the fields of its open streams would hold hundreds of MiB.
TEST(Http2Abuse, HeaderListsAtTheAdvertisedLimitAreServed) {
  constexpr std::uint32_t kStreams = 16;
  FieldBlock block = request_fields("GET", "/ping");
  for (int i = 0; i < 5; ++i) block.add("x-bulk-" + std::to_string(i), std::string(15000, 'b'));
  const std::string pad_name = "x-pad";
  const std::string pad_value(4096 - 32 - pad_name.size(), 'p');  // fills the 4096-byte dynamic table
  block.bytes += literal_indexed(pad_name, pad_value);
  block.list_size += field_size(pad_name, pad_value);
  const std::string tail_name = "x-tail";
  const std::size_t tail_min = field_size(tail_name, "");
  while (kMaxHeaderListSize - block.list_size >= 4096 + tail_min) {
    block.bytes += indexed(62);
    block.list_size += 4096;
  }
  block.add(tail_name, std::string(kMaxHeaderListSize - block.list_size - tail_min, 't'));
  ASSERT_EQ(block.list_size, kMaxHeaderListSize);
  // HEADERS and CONTINUATION frames of at most a sixth of the block each.
  const std::size_t piece = (block.bytes.size() + 5) / 6;
  ASSERT_LE(piece, kMaxFrameSize);

  RawClient attacker;
  ASSERT_TRUE(attacker.connected());
  std::size_t frames = 0;
  under_attack("16 MiB header lists", [&] {
    std::string requests;
    for (std::uint32_t i = 0; i < kStreams; ++i) requests += header_block_frames(2 * i + 1, block.bytes, piece, false);
    frames = kStreams * ((block.bytes.size() + piece - 1) / piece);
    attacker.send(requests, false, Clock::now() + 20s);
    // All of them open at once; meanwhile another connection is served.
    EXPECT_EQ(get(Protocol::http2, "/ping").status, 200);
    std::string ends;
    for (std::uint32_t i = 0; i < kStreams; ++i) ends += h2_frame(kData, kEndStream, 2 * i + 1, "");
    attacker.send(ends, true, Clock::now() + 10s);
    attacker.read_until([&] { return attacker.responses() == kStreams; }, 20s);
    return std::to_string(kStreams) + " requests of " + std::to_string(block.bytes.size()) +
           " block bytes decoding to a " + std::to_string(block.list_size) + "-byte header list, in " +
           std::to_string(frames) + " HEADERS/CONTINUATION frames; " + std::to_string(attacker.ok_responses()) +
           " answered 200; connection " + attacker.ending();
  });
  EXPECT_EQ(attacker.ok_responses(), kStreams);
  EXPECT_FALSE(attacker.goaway_error().has_value()) << error_name(*attacker.goaway_error());
  EXPECT_FALSE(attacker.ended()) << attacker.ending();
  EXPECT_TRUE(attacker.resets().empty());
}

// Many connections, each with as many streams open as the service allows, none of them ever
// finished: the stream beyond the limit is refused (and the connection kept), no start is answered
// (a GET is, at once, but its unfinished stream stays open), other clients are served, and once an
// attacker has gone silent for the client timeout its connection is closed like any other silent
// client's, not before.
TEST(Http2Abuse, ManyConnectionsHoldingManyStreamsAreRefusedAndTimedOut) {
  constexpr int kConnections = 50;
  struct Held {
    const char* method;
    const char* path;
    const char* content_type;
  };
  const Held kinds[] = {
      {"GET", "/ping", ""},                     // a GET that never ends its stream: answered, still open
      {"POST", "/start", "application/json"},   // a start whose body never comes
  };
  std::vector<std::unique_ptr<RawClient>> attackers;
  // By attacker: when it began to send (the server's last read of it came later) and when it had
  // sent its last byte.
  std::vector<Clock::time_point> sending_from, silent_since;
  under_attack(std::to_string(kConnections) + " connections x " + std::to_string(kMaxConcurrentStreams) + " streams", [&] {
    std::size_t frames = 0;
    for (int c = 0; c < kConnections; ++c) {
      const Held& kind = kinds[c % std::size(kinds)];
      std::string streams;
      for (int i = 0; i <= kMaxConcurrentStreams; ++i) {
        streams += request(2 * i + 1, kind.method, kind.path, false, kind.content_type);
        ++frames;
      }
      sending_from.push_back(Clock::now());
      auto& attacker = *attackers.emplace_back(std::make_unique<RawClient>());
      attacker.send(streams, true, Clock::now() + 10s);
      silent_since.push_back(Clock::now());
    }
    // The refusals of the stream beyond the limit.
    for (auto& attacker : attackers) {
      attacker->read_until([&] { return attacker->resets().size() == 1; }, 10s);
    }
    // Everything held open at once (unless the client timeout has already passed for some);
    // another connection is still served.
    EXPECT_EQ(get(Protocol::http2, "/ping").status, 200);
    return std::to_string(frames) + " HEADERS frames on " + std::to_string(kConnections) + " connections, " +
           std::to_string(kConnections * kMaxConcurrentStreams) + " streams held open";
  });
  constexpr std::uint32_t kBeyond = 2 * kMaxConcurrentStreams + 1;
  // Silent ever since: each connection must be closed once the client timeout has passed, with
  // some slack for a loaded machine, and not before (the refusal does not end it).
  int closed = 0;
  for (std::size_t c = 0; c < attackers.size(); ++c) {
    RawClient& attacker = *attackers[c];
    EXPECT_EQ(attacker.resets(), (std::map<std::uint32_t, std::uint32_t>{{kBeyond, kRefusedStream}}));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(silent_since[c] + client_timeout() + 15s -
                                                                            Clock::now());
    if (attacker.wait_for_end(std::max(left, 0ms))) {
      ++closed;
      EXPECT_GE(attacker.ended_at() - sending_from[c], client_timeout()) << "connection " << c << ": " << attacker.ending();
    }
    const bool answered_at_once = std::string_view(kinds[c % std::size(kinds)].method) == "GET";
    EXPECT_EQ(attacker.responses(), answered_at_once ? std::size_t{kMaxConcurrentStreams} : 0u);
    EXPECT_FALSE(attacker.goaway_error().has_value()) << attacker.ending();
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - silent_since.back());
  std::cout << "[ attack   ] held streams: " << closed << " of " << kConnections << " connections closed by the server "
            << "within " << waited.count() << " ms after the last attacker went silent (client timeout "
            << client_timeout().count() << " s); first one: " << attackers.front()->ending();
  if (!service().is_windows()) std::cout << "; service VmRSS then " << mib(resident_kib(service().pid()));
  std::cout << std::endl;
  EXPECT_EQ(closed, kConnections);
  EXPECT_EQ(get(Protocol::http2, "/ping").status, 200);
}


// ---- Connection errors (RFC 9113, sections 4 to 8) ----

std::string setting(std::uint16_t id, std::uint32_t value) {
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + be32(value);
}

// A request's field block in a HEADERS frame without END_HEADERS: the block goes on in a
// CONTINUATION frame, which must come next.
std::string unfinished_block(std::uint32_t stream) {
  return h2_frame(kHeaders, kEndStream, stream, request_fields("GET", "/ping").bytes);
}

// Every frame that the RFC makes a connection error, each sent by itself after the preface on a
// connection of its own: the service answers with GOAWAY of that error and closes the connection,
// having served only the streams before the fault. The streams named in `answered` are answered
// first. nghttp2 detects most of them; a HEADERS frame that opens a stream below one the client
// has already opened it ignores by its own choice, and the service ends the connection for it.
TEST(Http2ConnectionErrors, EachEndsTheConnectionWithGoawayOfItsError) {
  const std::string ping1 = request(1, "GET", "/ping", true);
  const std::string open1 = request(1, "POST", "/start", false, "application/json");  // stays open
  struct Case {
    const char* fault;
    std::string frames;
    std::uint32_t error;
    std::size_t answered = 0;  // requests answered before the fault
    std::string before;        // sent first, and its `answered` requests answered, before `frames`
  };
  const Case cases[] = {
      // 5.1.1: a new stream's id must be greater than every one the client has opened.
      {"HEADERS opening stream 1 after stream 3 (5.1.1)", ping1, kProtocolError, 1, request(3, "GET", "/ping", true)},
      {"HEADERS opening stream 3 after streams 1 and 5 (5.1.1)", request(3, "GET", "/ping", true), kProtocolError, 2,
       ping1 + request(5, "GET", "/ping", true)},
      // A stream that both sides have ended: nghttp2 still has it, and calls it a frame on a closed
      // stream (which 5.1 allows to be a connection error of type STREAM_CLOSED).
      {"HEADERS on stream 1 again, once both sides have ended it (5.1)", ping1, kStreamClosed, 1, ping1},
      {"HEADERS on an even stream (5.1.1)", request(2, "GET", "/ping", true), kProtocolError},
      {"HEADERS on stream 0 (6.2)", request(0, "GET", "/ping", true), kProtocolError},
      // 5.1: only HEADERS and PRIORITY may name an idle stream.
      {"DATA on an idle stream (5.1)", h2_frame(kData, kEndStream, 1, "{}"), kProtocolError},
      {"RST_STREAM on an idle stream (5.1, 6.4)", rst_stream(1, kCancel), kProtocolError},
      {"WINDOW_UPDATE on an idle stream (5.1)", h2_frame(kWindowUpdate, 0, 1, be32(1)), kProtocolError},
      // 4.3, 6.10: a field block is a contiguous run of HEADERS and CONTINUATION frames.
      {"CONTINUATION without a HEADERS before it (6.10)", h2_frame(kContinuation, kEndHeaders, 1, ""), kProtocolError},
      {"CONTINUATION after END_HEADERS (6.10)", h2_frame(kContinuation, kEndHeaders, 1, ""), kProtocolError, 1, ping1},
      {"CONTINUATION on another stream (4.3, 6.10)", unfinished_block(1) + h2_frame(kContinuation, kEndHeaders, 3, ""),
       kProtocolError},
      {"CONTINUATION on stream 0 (6.10)", unfinished_block(1) + h2_frame(kContinuation, kEndHeaders, 0, ""), kProtocolError},
      {"PING inside a field block (4.3)", unfinished_block(1) + h2_frame(kPing, 0, 0, std::string(8, '\0')), kProtocolError},
      {"an unknown frame type inside a field block (5.5)", unfinished_block(1) + h2_frame(0xfa, 0, 1, "x"), kProtocolError},
      // 4.2: frames longer than SETTINGS_MAX_FRAME_SIZE (16384 here) that carry a field block.
      {"HEADERS longer than SETTINGS_MAX_FRAME_SIZE (4.2)",
       h2_frame(kHeaders, kEndHeaders | kEndStream, 1,
             request_fields("GET", "/ping").bytes + literal("x-long", std::string(kMaxFrameSize, 'l'))),
       kFrameSizeError},
      // 4.3: a field block that cannot be decoded.
      {"a field block naming table index 0 (4.3; RFC 7541, 6.1)",
       h2_frame(kHeaders, kEndHeaders | kEndStream, 1, request_fields("GET", "/ping").bytes + indexed(0)), kCompressionError},
      {"a field block naming an index past the table (4.3; RFC 7541, 2.3.3)",
       h2_frame(kHeaders, kEndHeaders | kEndStream, 1, request_fields("GET", "/ping").bytes + indexed(300)),
       kCompressionError},
      {"a table size update above SETTINGS_HEADER_TABLE_SIZE (4.3; RFC 7541, 6.3)",
       h2_frame(kHeaders, kEndHeaders | kEndStream, 1, hpack_int(0x20, 5, 8192) + request_fields("GET", "/ping").bytes),
       kCompressionError},
      {"a table size update after a field (4.3; RFC 7541, 4.2)",
       h2_frame(kHeaders, kEndHeaders | kEndStream, 1, request_fields("GET", "/ping").bytes + hpack_int(0x20, 5, 0)),
       kCompressionError},
      // 6.1, 6.2: padding no shorter than the payload.
      {"DATA whose padding fills its payload (6.1)", open1 + h2_frame(kData, kPadded, 1, std::string(1, '\x05') + "{}{}"),
       kProtocolError},
      {"HEADERS whose padding fills its payload (6.2)",
       h2_frame(kHeaders, kEndHeaders | kEndStream | kPadded, 1, std::string(1, '\x10') + "abcd"), kProtocolError},
      {"DATA on stream 0 (6.1)", h2_frame(kData, 0, 0, "{}"), kProtocolError},
      {"PRIORITY on stream 0 (6.3)", h2_frame(kPriorityFrame, 0, 0, be32(1) + std::string(1, '\x10')), kProtocolError},
      {"RST_STREAM on stream 0 (6.4)", rst_stream(0, kCancel), kProtocolError},
      {"RST_STREAM not 4 bytes long (6.4)", open1 + h2_frame(kRstStream, 0, 1, be32(kCancel) + "x"), kFrameSizeError},
      // 6.5: SETTINGS.
      {"SETTINGS on a stream (6.5)", h2_frame(kSettings, 0, 1, ""), kProtocolError},
      {"SETTINGS not a multiple of 6 bytes long (6.5)", h2_frame(kSettings, 0, 0, setting(0x3, 10) + "x"), kFrameSizeError},
      {"SETTINGS acknowledgement with a payload (6.5)", h2_frame(kSettings, kAck, 0, setting(0x3, 10)), kFrameSizeError},
      {"SETTINGS_ENABLE_PUSH of 2 (6.5.2)", h2_frame(kSettings, 0, 0, setting(0x2, 2)), kProtocolError},
      {"SETTINGS_INITIAL_WINDOW_SIZE above 2^31-1 (6.5.2)", h2_frame(kSettings, 0, 0, setting(0x4, 0x80000000u)),
       kFlowControlError},
      {"SETTINGS_MAX_FRAME_SIZE below 16384 (6.5.2)", h2_frame(kSettings, 0, 0, setting(0x5, 16383)), kProtocolError},
      {"SETTINGS_MAX_FRAME_SIZE above 2^24-1 (6.5.2)", h2_frame(kSettings, 0, 0, setting(0x5, 0x1000000)), kProtocolError},
      {"SETTINGS_INITIAL_WINDOW_SIZE taking an open stream's window past 2^31-1 (6.9.2)",
       open1 + h2_frame(kWindowUpdate, 0, 1, be32(0x7fffffff - 65535)) + h2_frame(kSettings, 0, 0, setting(0x4, 65536)),
       kFlowControlError},
      // 6.6, 8.4: a client cannot push.
      {"PUSH_PROMISE from the client (8.4)", open1 + h2_frame(kPushPromise, kEndHeaders, 1, be32(2) + indexed(2)),
       kProtocolError},
      // 6.7, 6.8: frames of the connection.
      {"PING on a stream (6.7)", h2_frame(kPing, 0, 1, std::string(8, '\0')), kProtocolError},
      {"PING not 8 bytes long (6.7)", h2_frame(kPing, 0, 0, std::string(7, '\0')), kFrameSizeError},
      {"GOAWAY on a stream (6.8)", h2_frame(kGoaway, 0, 1, be32(0) + be32(0)), kProtocolError},
      {"GOAWAY shorter than 8 bytes (6.8, 4.2)", h2_frame(kGoaway, 0, 0, be32(0)), kFrameSizeError},
      // 6.9: WINDOW_UPDATE.
      {"WINDOW_UPDATE of 0 on the connection (6.9)", h2_frame(kWindowUpdate, 0, 0, be32(0)), kProtocolError},
      {"WINDOW_UPDATE not 4 bytes long (6.9)", h2_frame(kWindowUpdate, 0, 0, be32(1) + "x"), kFrameSizeError},
      {"WINDOW_UPDATE taking the connection's window past 2^31-1 (6.9.1)",
       h2_frame(kWindowUpdate, 0, 0, be32(0x7fffffff - 65535 + 1)), kFlowControlError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    RawClient client;
    ASSERT_TRUE(client.connected());
    if (!c.before.empty()) {
      client.send(c.before, true, Clock::now() + 10s);
      ASSERT_TRUE(client.read_until([&] { return client.responses() == c.answered; }, 10s)) << client.ending();
    }
    client.send(c.frames, true, Clock::now() + 10s);
    // Ended at once: a service that ignored the fault would close the connection only once it
    // had been silent for the client timeout, and with no GOAWAY of an error.
    client.wait_for_end(std::chrono::duration_cast<std::chrono::milliseconds>(2 * client_timeout()));
    const std::string got = client.goaway_error() ? error_name(*client.goaway_error()) : "no GOAWAY";
    EXPECT_EQ(got, error_name(c.error)) << client.ending();
    EXPECT_TRUE(client.ended()) << client.ending();
    EXPECT_EQ(client.responses(), c.answered) << client.ending();
    std::cout << "[ h2 error ] " << c.fault << ": " << client.ending() << std::endl;
  }
  EXPECT_EQ(get(Protocol::http2, "/ping").status, 200);
}


// What is no connection error, though its stream id is below one the client has opened: trailers
// that end a stream still open, and the trailers of a stream the service refused (past
// SETTINGS_MAX_CONCURRENT_STREAMS), which crossed the refusal. The PING after them is answered,
// so the service has taken them all, and the connection stays.
TEST(Http2ConnectionErrors, FramesOnStreamsBelowTheHighestThatAreNoFault) {
  std::string many;  // GETs whose streams stay open, one past the limit
  for (int i = 0; i <= kMaxConcurrentStreams; ++i) many += request(2 * i + 1, "GET", "/ping", false);
  const auto trailers = [](std::uint32_t stream) {
    return h2_frame(kHeaders, kEndHeaders | kEndStream, stream, literal("x-trailer", "t"));
  };
  struct Case {
    const char* fault;
    std::string frames;
    std::size_t answered;
  };
  const Case cases[] = {
      {"trailers on stream 1, still open, after stream 3",
       request(1, "POST", "/start", false, "application/json") + request(3, "GET", "/ping", true) + trailers(1), 2},
      {"trailers on the stream refused past the limit, sent before the refusal came",
       many + trailers(2 * kMaxConcurrentStreams + 1), kMaxConcurrentStreams},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    RawClient client;
    ASSERT_TRUE(client.connected());
    client.send(c.frames + h2_frame(kPing, 0, 0, std::string(8, 'p')), true, Clock::now() + 10s);
    client.read_until([&] { return client.ping_acks() == 1 && client.responses() >= c.answered; }, 10s);
    EXPECT_EQ(client.ping_acks(), 1u) << client.ending();
    EXPECT_EQ(client.responses(), c.answered) << client.ending();
    EXPECT_FALSE(client.goaway_error().has_value()) << client.ending();
    EXPECT_FALSE(client.ended()) << client.ending();
  }
}

}  // namespace
}  // namespace qh::e2e
