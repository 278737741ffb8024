// The run operation in this process, with handlers of the test's own. Each test tears down the
// runtime it served on, which ends the run operation, so nothing outlives the test.
#include "transport/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/expected_digest.hpp"
#include "os/error.hpp"
#include "os/pipe.hpp"
#include "os/socket.hpp"
#include "os/system.hpp"
#include "transport/connection.hpp"
#include "service/runtime.hpp"

namespace qh::transport {
using protocol::StartVerdict;
using protocol::Handlers;
using protocol::StartParams;
using service::Runtime;

namespace {

using namespace std::chrono_literals;

std::string exchange(const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), kListenPort});
  asio::write(socket, asio::buffer(request));
  std::string reply;
  error_code ec;
  char buf[4096];
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec) break;
    reply.append(buf, n);
  }
  return reply;
}

// A stop handler that holds its pool thread until the test releases it; shared with the handlers,
// which the server copies.
struct StopGates {
  std::promise<void> stop_entered;
  std::promise<void> release_stop;
  std::shared_future<void> released = release_stop.get_future().share();
};

Handlers handlers_with_blocking_stop(const std::shared_ptr<StopGates>& gates) {
  return Handlers{
      [](StartParams, const protocol::RequestOrigin&) { return std::string(); },
      [gates](const protocol::RequestOrigin&) {
        gates->stop_entered.set_value();
        gates->released.wait();
        return std::string("stop done");
      },
      [] { return std::make_shared<const std::string>(); },
  };
}

// Stand-in verifications that wait in a real blocking read, one pipe each, whose writer is the
// test: the read waits until the test closes the writer, or until the service cuts it short.
// The file "allowed" passes at once and its launch answers "launched".
struct StuckFiles {
  explicit StuckFiles(int count) {
    for (int i = 0; i < count; ++i) pipes.push_back(std::move(*os::create_stderr_pipe()));
  }
  // True once `count` verifications wait in their read (or are about to), within `wait`.
  bool entered(int count, std::chrono::steady_clock::duration wait) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, wait, [&] { return waiting >= count; });
  }
  void release() {
    for (os::Pipe& pipe : pipes) pipe.write_end.reset();
  }

  std::vector<os::Pipe> pipes;
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
};

Handlers stuck_handlers(const std::shared_ptr<StuckFiles>& files) {
  return Handlers{
      [files](StartParams params, const protocol::RequestOrigin&) {
        if (params.path == "allowed") {
          StartVerdict verdict;
          verdict.launch = [] { return std::string("launched"); };
          return verdict;
        }
        const os::NativeHandle read_end = files->pipes.at(std::stoul(params.path)).read_end.get();
        {
          const std::lock_guard lock(files->mutex);
          ++files->waiting;
        }
        files->changed.notify_all();
        char byte;
        const os::Result<std::size_t> read = os::read_handle(read_end, &byte, 1);
        return StartVerdict(read ? std::string("released") : "cut short: " + os::error_text(read.error().code));
      },
      [](const protocol::RequestOrigin&) { return std::string("stopped"); },
      [] { return std::make_shared<const std::string>("a line\n"); },
  };
}

std::string start_request(const std::string& path, std::string_view connection = "close") {
  const std::string body = R"({"path":")" + path + R"(","arg":""})";
  return "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: " + std::string(connection) + "\r\n\r\n" + body;
}

std::future<std::string> exchange_later(const std::string& request) {
  return std::async(std::launch::async, [request] { return exchange(request); });
}

tcp::socket connect_when_listening(asio::io_context& client) {
  for (int attempt = 0;; ++attempt) {
    tcp::socket socket(client);
    error_code ec;
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), kListenPort}, ec);
    if (!ec || attempt == 100) return socket;
    std::this_thread::sleep_for(50ms);  // not listening yet
  }
}

void wait_until_listening() {
  asio::io_context io;
  connect_when_listening(io);
}

std::string body_of(const std::string& reply) {
  const std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "(no reply: " + reply + ")" : reply.substr(end + 4);
}

TEST(RunControlApi, ReportsAListenerThatCannotBeSetUp) {
  asio::io_context io;
  tcp::acceptor holder(io, tcp::v4());
  if (os::reuse_address_is_safe()) {
    holder.set_option(tcp::acceptor::reuse_address(true));  // connections of other tests may linger in TIME_WAIT
  }
  holder.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), kListenPort));
  holder.listen();
  asio::io_context* const loops[] = {&io};
  const std::optional<ServeFailure> failure = run_control_api(loops, Handlers{});
  ASSERT_TRUE(failure);
  const std::string& error = failure->text;
  const std::string prefix =
      "error binding to 127.0.0.1:" + std::to_string(kListenPort) + ": error creating server listener: ";
  EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
#ifdef _WIN32
  EXPECT_EQ(failure->code, 10048);  // WSAEADDRINUSE
  // Windows has a text for WSAEADDRINUSE; Wine has none, and then the stand-in is the whole text.
  EXPECT_TRUE(error.ends_with(" (os error 10048)") ||
              error.ends_with(": OS Error 10048 (FormatMessageW() returned error 317)"))
      << error;
#else
  EXPECT_EQ(failure->code, EADDRINUSE);
  EXPECT_TRUE(error.ends_with("Address already in use (os error 98)")) << error;
#endif
}

TEST(RunControlApi, ABlockedHandlerDoesNotDelayOtherRequests) {
  auto gates = std::make_shared<StopGates>();
  const Handlers handlers = handlers_with_blocking_stop(gates);
  // One worker, as on a one-processor machine: the blocked handler must not hold it.
  auto runtime = std::make_unique<Runtime>(1);
  std::thread serving([&runtime, handlers] { run_control_api(runtime->loops(), handlers); });

  auto blocked = std::async(std::launch::async, [] {
    for (int attempt = 0; attempt < 100; ++attempt) {
      try {
        return exchange("POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      } catch (const std::exception&) {
        std::this_thread::sleep_for(50ms);  // not listening yet
      }
    }
    return std::string("never connected");
  });
  const bool entered = gates->stop_entered.get_future().wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(entered) << "the stop handler never ran";
  if (entered) {
    const std::string ping = exchange("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ping.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ping;
    EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout) << "the stop reply came before its handler ended";
  }

  gates->release_stop.set_value();
  const std::string stop = blocked.get();
  EXPECT_TRUE(stop.ends_with("\r\n\r\nstop done")) << stop;
  // Tearing the runtime down ends the run operation and closes the listener.
  runtime.reset();
  serving.join();
}

// A slot-pool task held after its handler, before its reply is posted back to the loop, until
// either the client has seen its connection end or the loop is being destroyed; it records which
// came first. The runtime's teardown must let the task post into a loop that is still there.
struct PoolTaskHold {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool client_ended = false;
  bool loop_gone = false;
  std::optional<bool> loop_there_at_post;

  void hold_task() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [this] { return client_ended || loop_gone; });
    if (!loop_there_at_post) loop_there_at_post = !loop_gone;
  }
  void set(bool PoolTaskHold::*what) {
    const std::lock_guard lock(mutex);
    this->*what = true;
    changed.notify_all();
  }
  bool wait_entered(std::chrono::steady_clock::duration wait) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, wait, [this] { return entered; });
  }
};

// Made on a loop after everything the run operation made there, so the first of its services that
// the loop's destruction shuts down: it says when the loop is going.
class LoopGoing final : public asio::execution_context::service {
 public:
  using key_type = LoopGoing;
  static inline asio::execution_context::id id;
  LoopGoing(asio::execution_context& context, std::shared_ptr<PoolTaskHold> hold)
      : service(context), hold_(std::move(hold)) {}

 private:
  void shutdown() override { hold_->set(&PoolTaskHold::loop_gone); }
  std::shared_ptr<PoolTaskHold> hold_;
};

// The runtime torn down while a stop handler's task is still on the slot pool, its reply not yet
// posted back: the teardown ends the connection and drains the pool while the loop is still there,
// and only then lets the loop go (the task once posted into a destroyed loop: AddressSanitizer and
// ThreadSanitizer saw a use after free).
TEST(RunControlApi, TheTeardownDrainsThePoolBeforeTheLoopsGo) {
  auto hold = std::make_shared<PoolTaskHold>();
  ServerHooks hooks;
  hooks.before_reply_posted = [hold] { hold->hold_task(); };
  const Handlers handlers{
      [](StartParams, const protocol::RequestOrigin&) { return std::string(); },
      [](const protocol::RequestOrigin&) { return std::string("stop done"); },
      [] { return std::make_shared<const std::string>(); },
  };
  auto runtime = std::make_unique<Runtime>(1);
  std::thread serving([&runtime, handlers, hooks] { run_control_api(runtime->loops(), handlers, hooks); });
  wait_until_listening();
  asio::make_service<LoopGoing>(*runtime->loops().front(), hold);

  auto stop = std::async(std::launch::async, [hold] {
    std::string reply = exchange("POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    hold->set(&PoolTaskHold::client_ended);
    return reply;
  });
  ASSERT_TRUE(hold->wait_entered(30s)) << "the stop handler's task never came";
  runtime.reset();
  serving.join();
  EXPECT_EQ(hold->loop_there_at_post, std::optional<bool>(true)) << "the loop went while a pool task was to post to it";
  // Ended before its reply: the teardown does not wait for replies to go out.
  EXPECT_EQ(stop.get(), "");
}

// What a client read, and whether the server ended the connection (the end of the stream or a
// reset).
struct ReadOutcome {
  std::string got;
  bool closed = false;
};

// Reads until `done` holds for what was read, the server ends the connection or `wait` passes.
ReadOutcome read_for(asio::io_context& client, tcp::socket& socket, std::chrono::steady_clock::duration wait,
                     const std::function<bool(const std::string&)>& done) {
  ReadOutcome out;
  char buf[4096];
  bool over = false;
  bool given_up = false;
  std::function<void()> read = [&] {
    socket.async_read_some(asio::buffer(buf), [&](const error_code& ec, std::size_t n) {
      out.got.append(buf, n);
      out.closed = ec && ec != asio::error::operation_aborted;  // not the cancel below
      // A read that completed with bytes just as the wait ran out starts no other.
      if (ec || done(out.got) || given_up) {
        over = true;
        return;
      }
      read();
    });
  };
  read();
  client.restart();
  client.run_for(wait);
  if (!over) {
    given_up = true;
    socket.cancel();
    client.restart();
    client.run();
  }
  return out;
}

// Whether the server has closed the connection: what it sent is read, then the end of the stream
// (or a reset) tells; `wait` for it at most.
bool closed_by_server(asio::io_context& client, tcp::socket& socket, std::chrono::steady_clock::duration wait) {
  return read_for(client, socket, wait, [](const std::string&) { return false; }).closed;
}

// At the connection bound (three here) a new client is served, and the connection idle longest
// makes room: a connection that has sent nothing, not the later ones with half an HTTP/1 head or
// an HTTP/2 preface. The client timeout is far beyond the test's time, so that only the bound can
// end a connection.
TEST(RunControlApi, AtTheBoundTheLongestIdleConnectionMakesRoom) {
  ServerHooks hooks;
  hooks.connection_bound = 3;
  hooks.client_timeout = 1h;
  auto runtime = std::make_unique<Runtime>(2);
  std::thread serving([&] { run_control_api(runtime->loops(), Handlers{}, hooks); });

  asio::io_context client;
  std::vector<tcp::socket> held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    error_code ec;
    held.emplace_back(client).connect({asio::ip::make_address_v4("127.0.0.1"), kListenPort}, ec);
    if (!ec) break;
    held.pop_back();
    std::this_thread::sleep_for(50ms);  // not listening yet
  }
  ASSERT_EQ(held.size(), 1u);
  held.emplace_back(client).connect({asio::ip::make_address_v4("127.0.0.1"), kListenPort});
  asio::write(held.back(), asio::buffer(std::string("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
  held.emplace_back(client).connect({asio::ip::make_address_v4("127.0.0.1"), kListenPort});
  asio::write(held.back(), asio::buffer(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0", 33)));
  char settings[9];
  held.back().read_some(asio::buffer(settings));  // served: the three have been accepted, in turn

  const std::string ping = exchange("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ping.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ping;
  EXPECT_TRUE(closed_by_server(client, held[0], 60s)) << "the longest idle connection";
  EXPECT_FALSE(closed_by_server(client, held[1], 200ms)) << "half an HTTP/1 head";
  EXPECT_FALSE(closed_by_server(client, held[2], 200ms)) << "an HTTP/2 connection";

  runtime.reset();
  serving.join();
}

// ---- Raw HTTP/2 frames, for clients that hold requests or replies open ----

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  const std::size_t n = payload.size();
  std::string f = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                   static_cast<char>(type), static_cast<char>(flags), static_cast<char>(stream >> 24),
                   static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  return f.append(payload);
}

// HEADERS (END_HEADERS, and END_STREAM when `end`) of literal fields without indexing.
std::string h2_request(std::uint32_t stream, std::string_view method, std::string_view path, bool end,
                       std::string_view content_type = {}) {
  std::string block;
  const auto field = [&block](std::string_view name, std::string_view value) {
    block += '\0';
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(value.size());
    block += value;
  };
  field(":method", method);
  field(":scheme", "http");
  field(":path", path);
  field(":authority", "127.0.0.1");
  if (!content_type.empty()) field("content-type", content_type);
  return h2_frame(0x1, static_cast<std::uint8_t>(0x4 | (end ? 0x1 : 0)), stream, block);
}

// The preface and SETTINGS: with `initial_window` 0 no stream may be sent a byte of its reply.
std::string h2_start(std::optional<std::uint32_t> initial_window = std::nullopt) {
  std::string settings;
  if (initial_window) {
    settings = {'\0', '\x04', static_cast<char>(*initial_window >> 24), static_cast<char>(*initial_window >> 16),
                static_cast<char>(*initial_window >> 8), static_cast<char>(*initial_window)};
  }
  return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(0x4, 0, 0, settings);
}


// Reads until `done` holds for what was read, the server ends the connection or `wait` passes.
std::string read_until(asio::io_context& client, tcp::socket& socket, std::chrono::steady_clock::duration wait,
                       const std::function<bool(const std::string&)>& done) {
  return read_for(client, socket, wait, done).got;
}

bool whole_ping_reply(const std::string& got) {
  const auto end = got.find("\r\n\r\n");
  return end != std::string::npos && got.size() >= end + 4 + 64;
}

// At the bound (three here) every connection has a request whose bytes never stop coming: a start
// on an HTTP/2 stream that is never finished, and start bodies that never end on HTTP/1 (read by
// the lean path, and a chunked one by Beast's). Only waiting for its client, each is idle for the
// bound: newcomers are served, each making one of them give way. Which one is the one that has
// waited longest, and of connections that sent their last bytes just after each other on two
// loops that depends on which loop read them first: the order is HeldConnections' own tests'.
// The client timeout is far beyond the test's time, so that only the bound can end a sender.
TEST(RunControlApi, AtTheBoundConnectionsThatOnlySendMakeRoom) {
  ServerHooks hooks;
  hooks.connection_bound = 3;
  hooks.client_timeout = 1h;
  auto gates = std::make_shared<StopGates>();
  auto runtime = std::make_unique<Runtime>(2);
  std::thread serving([&] { run_control_api(runtime->loops(), handlers_with_blocking_stop(gates), hooks); });

  asio::io_context client;
  std::vector<tcp::socket> senders;
  senders.push_back(connect_when_listening(client));
  asio::write(senders.back(), asio::buffer(h2_start() + h2_request(1, "POST", "/start", false, "application/json") +
                                           h2_frame(0x0, 0, 1, "{")));
  ASSERT_FALSE(read_until(client, senders.back(), 10s, [](const std::string& got) { return got.size() >= 9; }).empty());
  const std::string h1_sends[] = {
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n",
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n",
  };
  for (const std::string& head : h1_sends) {
    senders.emplace_back(client).connect({asio::ip::make_address_v4("127.0.0.1"), kListenPort});
    asio::write(senders.back(), asio::buffer(head));
    // Told to send the body: its head is read, and the connection waits for the body.
    ASSERT_EQ(read_until(client, senders.back(), 10s,
                         [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; }),
              "HTTP/1.1 100 Continue\r\n\r\n");
    asio::write(senders.back(), asio::buffer(std::string(head.find("chunked") != std::string::npos ? "10\r\n{\"pa" : "{\"pa")));
  }
  // Each newcomer stays open once served, so the next one needs room again.
  std::vector<tcp::socket> newcomers;
  const char* const kinds[] = {"an unfinished HTTP/2 start", "an endless body (lean)", "an endless chunked body (Beast)"};
  std::vector<bool> gone(senders.size(), false);
  for (std::size_t i = 0; i < senders.size(); ++i) {
    newcomers.emplace_back(client).connect({asio::ip::make_address_v4("127.0.0.1"), kListenPort});
    asio::write(newcomers.back(), asio::buffer(std::string("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    const std::string ping = read_until(client, newcomers.back(), 60s, whole_ping_reply);
    EXPECT_EQ(ping.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "newcomer " << i << " not served: " << ping;
    // One sender gives way (looked for until one has, for a minute at most), and only one.
    std::optional<std::size_t> given_way;
    for (int round = 0; round < 200 && !given_way; ++round) {
      for (std::size_t j = 0; j < senders.size() && !given_way; ++j) {
        if (!gone[j] && closed_by_server(client, senders[j], 100ms)) given_way = j;
      }
    }
    ASSERT_TRUE(given_way) << "no connection gave way to newcomer " << i;
    gone[*given_way] = true;
    for (std::size_t j = 0; j < senders.size(); ++j) {
      if (!gone[j]) {
        EXPECT_FALSE(closed_by_server(client, senders[j], 100ms)) << kinds[j] << " gave way as well";
      }
    }
  }
  // Each kind gave way once (three newcomers, one each).

  runtime.reset();
  serving.join();
}

// Replies that clients never take, on a ring that changes with every request (each `logs` reply
// its own rendering): GET /logs on HTTP/2 streams whose window is 0, and on HTTP/1 connections
// that never read. The renderings they keep stay within the budget (two of them here): the
// replies held longest are cut off (streams reset, connections closed), the newest kept. The
// client timeout, which lets every reply not taken go, is set far beyond the test's own time, so
// that only the budget can cut a reply however slow the machine is.
TEST(RunControlApi, RenderingsKeptByRepliesNotTakenStayWithinTheBudget) {
  constexpr std::size_t kRendering = 8 * 1024 * 1024;
  ServerHooks hooks;
  hooks.held_reply_budget = 2 * kRendering + kRendering / 2;
  hooks.client_timeout = 1h;
  auto live = std::make_shared<std::atomic<std::size_t>>(0);
  Handlers handlers{
      [](StartParams, const protocol::RequestOrigin&) { return std::string(); },
      [](const protocol::RequestOrigin&) { return std::string(); },
      [live] {
        *live += kRendering;
        return std::shared_ptr<const std::string>(new std::string(kRendering, 'x'), [live](const std::string* s) {
          *live -= kRendering;
          delete s;
        });
      },
  };
  auto runtime = std::make_unique<Runtime>(2);
  std::thread serving([&] { run_control_api(runtime->loops(), handlers, hooks); });

  constexpr std::uint32_t kStreams = 3;
  constexpr int kHttp1 = 3;
  asio::io_context client;
  std::vector<tcp::socket> clients;
  clients.push_back(connect_when_listening(client));
  std::string requests = h2_start(0);
  for (std::uint32_t i = 0; i < kStreams; ++i) requests += h2_request(2 * i + 1, "GET", "/logs", true);
  asio::write(clients.back(), asio::buffer(requests));
  // Every stream answered (its reply's HEADERS; none of its DATA may come) before the next client.
  const auto replies_begun = [](const std::string& frames) {
    std::uint32_t headers = 0;
    for (std::size_t at = 0; at + 9 <= frames.size();) {
      const std::size_t length = (std::size_t{static_cast<unsigned char>(frames[at])} << 16) |
                                 (std::size_t{static_cast<unsigned char>(frames[at + 1])} << 8) |
                                 static_cast<unsigned char>(frames[at + 2]);
      if (frames[at + 3] == 0x1) ++headers;
      at += 9 + length;
    }
    return headers == kStreams;
  };
  EXPECT_TRUE(replies_begun(read_until(client, clients.back(), 60s, replies_begun)));
  for (int i = 0; i < kHttp1; ++i) {
    tcp::socket& c = clients.emplace_back(client);
    c.open(tcp::v4());
    c.set_option(asio::socket_base::receive_buffer_size(4096));  // the server's writes soon wait
    c.connect({asio::ip::make_address_v4("127.0.0.1"), kListenPort});
    asio::write(c, asio::buffer(std::string("GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    EXPECT_EQ(read_until(client, c, 60s, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; })
                  .rfind("HTTP/1.1 200 OK\r\n", 0),
              0u);
  }
  // The cuts come through on the connections' own threads, a few milliseconds after the requests.
  for (int waited = 0; waited < 3000 && *live > hooks.held_reply_budget; ++waited) std::this_thread::sleep_for(20ms);
  const std::size_t held_after = *live;
  EXPECT_LE(held_after, hooks.held_reply_budget)
      << (kStreams + kHttp1) << " replies of " << kRendering << " bytes each held back";
  EXPECT_GE(held_after, 2 * kRendering) << "more was cut off than the budget asks";
  // The connections whose replies were cut are closed; the newest HTTP/1 reply is still there for
  // its client to take, whole.
  EXPECT_TRUE(closed_by_server(client, clients[1], 60s)) << "the oldest HTTP/1 reply was not cut off";
  const std::string rest = read_until(client, clients.back(), 60s, [](const std::string& got) {
    return got.size() >= kRendering - 4096;  // less what was read with its head
  });
  EXPECT_GE(rest.size(), kRendering - 4096) << "the newest HTTP/1 reply was cut off";
  EXPECT_FALSE(closed_by_server(client, clients.back(), 200ms)) << "the newest HTTP/1 connection was closed";
  // Torn down with the replies still waiting for clients that never read: the teardown ends their
  // connections while the loops still run.
  runtime.reset();
  serving.join();
  EXPECT_EQ(*live, 0u);
}

// The path where the accept loop ends (an accepted connection's local address cannot be read),
// with an idle connection open and a handler at work: the run operation returns only once the
// handler has finished on the blocking pool, and the runtime then shuts down under open
// connections (this runs in the AddressSanitizer and ThreadSanitizer builds too).
TEST(RunControlApi, AnEndedAcceptLoopStopsThePoolBeforeTheRuntime) {
  auto gates = std::make_shared<StopGates>();
  const Handlers handlers = handlers_with_blocking_stop(gates);
  ServerHooks hooks;
  auto accepted = std::make_shared<std::atomic<int>>(0);
  hooks.accepted = [accepted](AcceptedSocket& socket) {
    if (++*accepted == 3) {
      error_code ignored;
      socket.close(ignored);  // its local address can no longer be read: the loop ends
    }
  };
  auto runtime = std::make_unique<Runtime>(2);
  std::promise<std::optional<ServeFailure>> returned;
  auto result = returned.get_future();
  std::thread serving([&] { returned.set_value(run_control_api(runtime->loops(), handlers, hooks)); });

  asio::io_context client;
  tcp::socket idle(client);
  for (int attempt = 0; attempt < 100; ++attempt) {
    error_code ec;
    idle.connect({asio::ip::make_address_v4("127.0.0.1"), kListenPort}, ec);
    if (!ec) break;
    idle.close(ec);
    std::this_thread::sleep_for(50ms);  // not listening yet
  }
  asio::write(idle, asio::buffer(std::string("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  std::string served;
  char buf[4096];
  while (served.find("\r\n\r\n") == std::string::npos || served.size() < served.find("\r\n\r\n") + 4 + 64) {
    served.append(buf, idle.read_some(asio::buffer(buf)));
  }
  const auto idle_since = std::chrono::steady_clock::now();
  auto blocked = std::async(std::launch::async, [] {
    return exchange("POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  });
  ASSERT_EQ(gates->stop_entered.get_future().wait_for(30s), std::future_status::ready);
  tcp::socket third(client);
  third.connect({asio::ip::make_address_v4("127.0.0.1"), kListenPort});

  EXPECT_EQ(result.wait_for(500ms), std::future_status::timeout) << "returned while a handler was at work";
  // The idle connection is closed as the loop ends, while the handler is still at work, long
  // before the client timeout would have closed it.
  error_code idle_end;
  bool idle_ended = false;
  idle.async_read_some(asio::buffer(buf), [&](const error_code& ec, std::size_t) {
    idle_end = ec;
    idle_ended = true;
  });
  client.run_until(idle_since + kClientTimeout / 2);
  EXPECT_TRUE(idle_ended) << "the idle connection is still open";
  EXPECT_TRUE(idle_end) << "the idle connection was sent something";
  gates->release_stop.set_value();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  // The error that ended the loop, for the service manager.
  const std::optional<ServeFailure> failure = result.get();
  EXPECT_TRUE(failure);
  if (failure) {
    EXPECT_NE(failure->code, 0);
    const std::string prefix =
        "the accept loop has ended: the local address of an accepted connection cannot be read: ";
    EXPECT_EQ(failure->text.rfind(prefix, 0), 0u) << failure->text;
  }
  serving.join();
  EXPECT_TRUE(blocked.get().ends_with("\r\n\r\nstop done"));

  runtime.reset();
  error_code ec;
  idle.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec) << "the idle connection outlived the runtime";
}

// Lets go of the stuck files when the test leaves, however it leaves: declared after the
// replies waiting for them, so gone before those, nothing waits for ever.
struct ReleaseAtEnd {
  StuckFiles& files;
  ~ReleaseAtEnd() { files.release(); }
};

// `request` is answered with `body` within the client timeout, however many starts are stuck.
void expect_answered(StuckFiles& files, const std::string& request, const std::string& body) {
  std::future<std::string> reply = exchange_later(request);
  const bool answered = reply.wait_for(kClientTimeout) == std::future_status::ready;
  EXPECT_TRUE(answered) << "no reply within the client timeout to " << request;
  if (!answered) files.release();  // else the wait for it would never end
  EXPECT_EQ(body_of(reply.get()), body) << request;
}

// Starts whose verification waits in the file system hold their own requests only: with more of
// them than the slot pool has threads, and one worker, stop, logs, ping and a start whose file
// answers are served within the client timeout. Where a blocked read can be cut short (Windows),
// the stuck ones are answered once the client timeout has passed; elsewhere they wait until
// their read returns.
TEST(RunControlApi, AStartStuckInItsVerificationHoldsOnlyItsOwnRequest) {
  const int stuck = static_cast<int>(2 * os::logical_processor_count() + 4);  // more than the slot pool
  auto files = std::make_shared<StuckFiles>(stuck);
  auto runtime = std::make_unique<Runtime>(1);
  std::thread serving([&runtime, handlers = stuck_handlers(files)] { run_control_api(runtime->loops(), handlers); });
  wait_until_listening();

  std::vector<std::future<std::string>> stuck_replies;
  const ReleaseAtEnd release{*files};
  const auto since = std::chrono::steady_clock::now();
  for (int i = 0; i < stuck; ++i) stuck_replies.push_back(exchange_later(start_request(std::to_string(i))));
  EXPECT_TRUE(files->entered(stuck, 30s)) << "not every verification began";

  const std::string digest(expected_digest);
  const std::pair<std::string, std::string> others[] = {
      {"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "stopped"},
      {"GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "a line\n"},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", digest},
      {start_request("allowed"), "launched"},
  };
  for (const auto& [request, body] : others) expect_answered(*files, request, body);

  if (os::blocked_io_can_be_cancelled()) {
    // Cut short at the client timeout, without the test letting go of anything.
    for (auto& reply : stuck_replies) {
      EXPECT_EQ(reply.wait_until(since + 4 * kClientTimeout), std::future_status::ready);
    }
    files->release();
    for (auto& reply : stuck_replies) {
      const std::string body = body_of(reply.get());
      EXPECT_EQ(body.rfind("cut short: ", 0), 0u) << body;
      EXPECT_TRUE(body.ends_with("(os error 995)")) << body;  // ERROR_OPERATION_ABORTED
    }
  } else {
    for (auto& reply : stuck_replies) EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
    files->release();
    for (auto& reply : stuck_replies) EXPECT_EQ(body_of(reply.get()), "released");
  }
  runtime.reset();
  serving.join();
}

std::string busy_text(int limit) {
  return "The service is already verifying as many files as it may at once (" + std::to_string(limit) +
         "), some of them on file systems that do not answer: send this start again once one of those has been "
         "answered.";
}

// Stand-in accounts for the connections in the order they are accepted (every test client is one
// real account); connections past the list are the last one's.
std::function<std::shared_ptr<const protocol::Caller>()> stand_in_accounts(std::vector<std::string> ids) {
  auto next = std::make_shared<std::size_t>(0);
  return [ids = std::move(ids), next]() -> std::shared_ptr<const protocol::Caller> {
    CallerIdentity identity;
    identity.id = ids.at(std::min(*next, ids.size() - 1));
    identity.name = "account " + identity.id;
    ++*next;
    return std::make_shared<protocol::FixedCaller>(identity);
  };
}

// At most half the connection bound verify at once, and one account at most half of those: a
// start past either is refused at once, with a text that says why, while other accounts' starts
// and stop are served as ever.
TEST(RunControlApi, StartsPastTheVerificationBoundOrTheirAccountsShareAreRefusedAtOnce) {
  auto files = std::make_shared<StuckFiles>(4);
  ServerHooks hooks;
  hooks.connection_bound = 8;  // 4 verifications, 2 of them one account's
  // Accepted in this order: the wait for the listener's connection, two stuck starts of "1000",
  // its third start, one stuck start each of "1001" and "1002", then "1003"'s start and stop.
  hooks.caller = stand_in_accounts({"0", "1000", "1000", "1000", "1001", "1002", "1003"});
  // The starts refused at once, as their audit records see them: whose, which path, over what,
  // with the text its client got.
  auto refused = std::make_shared<std::vector<std::string>>();
  auto refused_mutex = std::make_shared<std::mutex>();
  Handlers handlers = stuck_handlers(files);
  handlers.refused_busy = [refused, refused_mutex](const StartParams& params, const protocol::RequestOrigin& origin,
                                                   std::string_view reply) {
    const std::lock_guard lock(*refused_mutex);
    refused->push_back(origin.caller().account_id() + " " + params.path + " " + std::string(origin.protocol) + ": " +
                       std::string(reply));
  };
  auto runtime = std::make_unique<Runtime>(2);
  std::thread serving([&runtime, hooks, handlers] { run_control_api(runtime->loops(), handlers, hooks); });
  wait_until_listening();

  std::vector<std::future<std::string>> stuck_replies;
  const ReleaseAtEnd release{*files};
  for (int i = 0; i < 2; ++i) {
    stuck_replies.push_back(exchange_later(start_request(std::to_string(i))));
    EXPECT_TRUE(files->entered(i + 1, 30s)) << "verification " << i << " did not begin";
  }
  expect_answered(*files, start_request("allowed"), busy_text(2));  // past its account's share
  for (int i = 2; i < 4; ++i) {
    stuck_replies.push_back(exchange_later(start_request(std::to_string(i))));
    EXPECT_TRUE(files->entered(i + 1, 30s)) << "another account's verification " << i << " did not begin";
  }
  const std::pair<std::string, std::string> cases[] = {
      {start_request("allowed"), busy_text(4)},  // at the bound
      {"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "stopped"},
  };
  for (const auto& [request, body] : cases) expect_answered(*files, request, body);
  {
    const std::lock_guard lock(*refused_mutex);
    EXPECT_EQ(*refused, (std::vector<std::string>{"1000 allowed HTTP/1.1: " + busy_text(2),
                                                  "1003 allowed HTTP/1.1: " + busy_text(4)}));
  }
  files->release();
  for (auto& reply : stuck_replies) {
    const std::string body = body_of(reply.get());
    EXPECT_TRUE(body == "released" || body.starts_with("cut short: ")) << body;
  }
  runtime.reset();
  serving.join();
}

// The runtime torn down; a teardown that never returns ends the test program, as no test after it
// could run.
void tear_down(std::unique_ptr<Runtime>& runtime, std::thread& serving, std::string_view what) {
  auto torn = std::async(std::launch::async, [&runtime] { runtime.reset(); });
  if (torn.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the teardown did not return within 60 s: " << what;
    std::fflush(nullptr);
    std::_Exit(1);
  }
  serving.join();
}

// An HTTP/1 start whose file is being verified, on a connection whose client then sends the next
// request's bytes: they end the watch of the client's input (they wait in the socket for their
// turn). A ping on another connection is served afterwards, on the same single loop, so the watch
// has seen them by then.
tcp::socket start_then_pipeline(asio::io_context& client, StuckFiles& files) {
  tcp::socket socket = connect_when_listening(client);
  asio::write(socket, asio::buffer(start_request("0", "keep-alive")));
  EXPECT_TRUE(files.entered(1, 30s)) << "the verification did not begin";
  asio::write(socket, asio::buffer(std::string("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  return socket;
}

// A runtime of one loop serving with `hooks`, and on it such a start, whose verification never
// returns until the files are released (when the test leaves, however it leaves).
struct PipelinedStart {
  explicit PipelinedStart(const ServerHooks& hooks)
      : serving([this, handlers = stuck_handlers(files), hooks] { run_control_api(runtime->loops(), handlers, hooks); }) {}
  std::shared_ptr<StuckFiles> files = std::make_shared<StuckFiles>(1);
  std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(1);
  std::thread serving;
  const ReleaseAtEnd release{*files};
  asio::io_context client;
  tcp::socket pipelined = start_then_pipeline(client, *files);
};

// The teardown ends such a connection, though its verification never returns (nor posts its
// verdict once serving has ended) and its client stays: the reply's callback, let go, ends the
// wait. Before, the connection waited for ever, and the teardown with it.
TEST(RunControlApi, TheTeardownEndsAnHttp1StartWhoseClientSentMore) {
  ServerHooks hooks;
  hooks.client_timeout = 1h;  // only the teardown may end the verification's wait
  PipelinedStart t(hooks);
  const std::string ping = exchange("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ping.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ping;

  tear_down(t.runtime, t.serving, "an HTTP/1 start whose client sent more");
  const ReadOutcome outcome = read_for(t.client, t.pipelined, 10s, [](const std::string&) { return false; });
  EXPECT_TRUE(outcome.closed) << "the connection outlived the runtime";
  EXPECT_EQ(outcome.got, "") << "given up: no reply";
}

// At the bound (one connection here), such a connection is the one that makes room for a
// newcomer: closing it gives its verification up, so it ends, the newcomer is served, and later
// newcomers find room as ever. Before, its close could not reach the wait: the newcomer waited
// until the verification returned, and no room was made for anyone meanwhile.
TEST(RunControlApi, AnHttp1StartWhoseClientSentMoreMakesRoomAtTheBound) {
  ServerHooks hooks;
  hooks.connection_bound = 1;
  hooks.client_timeout = 1h;  // only the bound may end a connection
  PipelinedStart t(hooks);
  asio::io_context& client = t.client;

  std::vector<tcp::socket> newcomers;
  for (int i = 0; i < 2; ++i) {
    tcp::socket& newcomer = newcomers.emplace_back(client);
    newcomer.connect({asio::ip::make_address_v4("127.0.0.1"), kListenPort});
    asio::write(newcomer, asio::buffer(std::string("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    const std::string got = read_until(client, newcomer, 60s, whole_ping_reply);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "newcomer " << i << " not served: " << got;
    // The one before gave way: the start, given up without a reply, then the first newcomer, idle.
    const ReadOutcome before = read_for(client, i == 0 ? t.pipelined : newcomers.front(), 10s,
                                        [](const std::string&) { return false; });
    EXPECT_TRUE(before.closed) << "the connection before newcomer " << i << " is still open";
    EXPECT_EQ(before.got, "") << "the connection before newcomer " << i;
  }
  t.files->release();  // the verdict comes and ends the wait, should the close not have
  tear_down(t.runtime, t.serving, "at the bound");
}

// A start that meets a limit before any verification: past the bound or its account's share it
// is answered and recorded with the text that names that limit; once serving has ended it is
// neither answered nor recorded (nothing is verified or launched any more), and its reply's
// callback is let go, so that its connection ends.
TEST(RunOffLoop, AStartMeetingALimitIsRecordedWithItsReplyButNotOnceServingHasEnded) {
  struct Case {
    const char* what;
    std::vector<std::string> held;  // the accounts of the verifications already under way
    bool closed;                    // serving has ended
    std::optional<std::string> reply;
  };
  // A bound of 8 connections: 4 verifications, 2 of them one account's.
  const Case cases[] = {
      {"past its account's share", {"1000", "1000"}, false, busy_text(2)},
      {"at the bound", {"1001", "1001", "1002", "1003"}, false, busy_text(4)},
      {"serving has ended", {}, true, std::nullopt},
      {"serving has ended, at the bound", {"1001", "1001", "1002", "1003"}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto recorded = std::make_shared<std::vector<std::string>>();
    Handlers handlers;
    handlers.start = [](StartParams, const protocol::RequestOrigin&) { return StartVerdict("verified"); };
    handlers.refused_busy = [recorded](const StartParams& params, const protocol::RequestOrigin& origin,
                                       std::string_view reply) {
      recorded->push_back(origin.caller().account_id() + " " + params.path + ": " + std::string(reply));
    };
    auto ctx = std::make_shared<ServeContext>(handlers, 1, 8);
    for (const std::string& account : c.held) {
      ASSERT_EQ(ctx->verifications->enter(account), Verifications::Entry::entered);
    }
    if (c.closed) ctx->verifications->close();
    asio::io_context loop;
    protocol::Routing routing;
    routing.step = protocol::Routing::Step::run_start;
    routing.params.path = "/opt/p";
    CallerIdentity identity;
    identity.id = "1000";
    identity.name = "account 1000";
    routing.origin = protocol::RequestOrigin{std::make_shared<protocol::FixedCaller>(identity), "HTTP/1.1", nullptr};
    std::optional<std::string> reply;
    auto callback_held = std::make_shared<int>(0);
    const std::weak_ptr<int> callback_alive = callback_held;
    const GiveUp give_up = run_off_loop(ctx, loop.get_executor(), std::move(routing),
                                        [&reply, callback_held](protocol::Reply r) { reply = std::string(r.text()); });
    callback_held.reset();
    EXPECT_FALSE(give_up) << "nothing to give up";
    loop.run();
    EXPECT_EQ(reply, c.reply);
    EXPECT_TRUE(callback_alive.expired()) << "the reply's callback is still held";
    if (c.reply) {
      EXPECT_EQ(*recorded, std::vector<std::string>{"1000 /opt/p: " + *c.reply});
    } else {
      EXPECT_EQ(*recorded, std::vector<std::string>{});
    }
    ctx->blocking.join();
  }
}

}  // namespace
}  // namespace qh::transport
