// The run operation in this process, with handlers of the test's own. Each test tears down the
// runtime it served on, which ends the run operation, so nothing outlives the test.
#include "transport/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "os/socket.hpp"
#include "transport/connection.hpp"
#include "service/runtime.hpp"

namespace qh::hub {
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
      [](StartParams) { return std::string(); },
      [gates] {
        gates->stop_entered.set_value();
        gates->released.wait();
        return std::string("stop done");
      },
      [] { return std::make_shared<const std::string>(); },
  };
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

// Whether the server has closed the connection: what it sent is read and dropped, then the end
// of the stream (or a reset) tells; `wait` for it at most.
bool closed_by_server(asio::io_context& client, tcp::socket& socket, std::chrono::steady_clock::duration wait) {
  char buf[4096];
  bool ended = false;
  std::function<void()> read = [&] {
    socket.async_read_some(asio::buffer(buf), [&](const error_code& ec, std::size_t) {
      if (!ec) return read();
      ended = ec != asio::error::operation_aborted;  // not the cancel below
    });
  };
  read();
  client.restart();
  client.run_for(wait);
  if (!ended) {
    socket.cancel();
    client.restart();
    client.run();
  }
  return ended;
}

// At the connection bound (three here) a new client is served, and the connection idle longest
// makes room: a connection that has sent nothing, not the later ones with half an HTTP/1 head or
// an HTTP/2 preface.
TEST(RunControlApi, AtTheBoundTheLongestIdleConnectionMakesRoom) {
  ServerHooks hooks;
  hooks.connection_bound = 3;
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
  // Long before the client timeout would have ended it.
  EXPECT_TRUE(closed_by_server(client, held[0], kClientTimeout / 2)) << "the longest idle connection";
  EXPECT_FALSE(closed_by_server(client, held[1], 200ms)) << "half an HTTP/1 head";
  EXPECT_FALSE(closed_by_server(client, held[2], 200ms)) << "an HTTP/2 connection";

  runtime.reset();
  serving.join();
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

}  // namespace
}  // namespace qh::hub
