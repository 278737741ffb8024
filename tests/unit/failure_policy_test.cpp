// The one failure policy: whatever layer an exception escapes from, the process ends at once with
// one line on standard error and the fault's exit status.
#include "os/fatal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "transport/server.hpp"
#include "service/runtime.hpp"

namespace qh::transport {
using protocol::Handlers;
using protocol::StartParams;
using service::Runtime;

namespace {

using namespace std::chrono_literals;

#if GTEST_HAS_DEATH_TEST

// Serves with handlers that throw (and an accept loop that throws, if asked), sends `request` and
// waits to be ended by the policy.
void serve_throwing_and_send(const std::string& request, bool accept_throws = false) {
  install_failure_policy();
  auto* runtime = new Runtime(2);  // never destroyed: the process is to end under it
  Handlers throwing{
      [](StartParams, const protocol::RequestOrigin&) -> std::string { throw std::runtime_error("start went wrong"); },
      [](const protocol::RequestOrigin&) -> std::string { throw std::runtime_error("stop went wrong"); },
      []() -> std::shared_ptr<const std::string> { throw std::runtime_error("logs went wrong"); },
  };
  ServerHooks hooks;
  if (accept_throws) hooks.accepted = [](AcceptedSocket&) { throw std::runtime_error("accept went wrong"); };
  std::thread([runtime, throwing, hooks] { run_control_api(runtime->loops(), throwing, hooks); }).detach();
  for (int attempt = 0; attempt < 200; ++attempt) {
    try {
      asio::io_context io;
      tcp::socket socket(io);
      socket.connect({asio::ip::make_address_v4("127.0.0.1"), kListenPort});
      asio::write(socket, asio::buffer(request));
      std::this_thread::sleep_for(30s);
      break;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(50ms);  // not listening yet
    }
  }
}

// One HTTP/2 request on a new connection: the preface, empty settings, and a HEADERS frame that
// ends the stream, its header block in HPACK's static-table forms.
std::string http2_request(bool post, std::string_view path) {
  std::string block;
  block.push_back(static_cast<char>(post ? 0x83 : 0x82));  // :method POST / GET
  block.push_back(static_cast<char>(0x86));                 // :scheme http
  block.push_back(0x41);                                    // :authority, literal value
  block.push_back(9);
  block.append("127.0.0.1");
  block.push_back(0x44);                                    // :path, literal value
  block.push_back(static_cast<char>(path.size()));
  block.append(path);
  std::string frames("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
  frames.append(std::string("\0\0\0\x04\0\0\0\0\0", 9));  // SETTINGS
  frames.push_back(0);
  frames.push_back(0);
  frames.push_back(static_cast<char>(block.size()));
  frames.append(std::string("\x01\x05\0\0\0\x01", 6));  // HEADERS, END_STREAM | END_HEADERS, stream 1
  frames.append(block);
  return frames;
}

TEST(FailurePolicy, AnExceptionFromAnyLayerEndsTheProcessWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* layer;
    std::string request;
    const char* line;
  };
  const Case cases[] = {
      {"HTTP/1, handler on the connection", "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "quorvel-helper: fatal error in a connection: logs went wrong"},
      {"HTTP/1, handler on the blocking pool", "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "quorvel-helper: fatal error in a handler: stop went wrong"},
      {"HTTP/2, handler inside nghttp2's callback", http2_request(false, "/logs"),
       "quorvel-helper: fatal error in a noexcept boundary: logs went wrong"},
      {"HTTP/2, handler on the blocking pool", http2_request(true, "/stop"),
       "quorvel-helper: fatal error in a handler: stop went wrong"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(serve_throwing_and_send(c.request), ::testing::ExitedWithCode(kFatalExitStatus), c.line) << c.layer;
  }
  EXPECT_EXIT(serve_throwing_and_send("GET /ping HTTP/1.1\r\n\r\n", true), ::testing::ExitedWithCode(kFatalExitStatus),
              "quorvel-helper: fatal error in the accept loop: accept went wrong");
}

#endif

}  // namespace
}  // namespace qh::transport
