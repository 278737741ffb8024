// The service host under its real service manager: quorvel-svcman (systemd's notify protocol) on
// Linux, Wine's service control manager for the Windows build. Each test starts and stops the
// service itself.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"

namespace qh::e2e {
namespace {

bool eventually(const std::function<bool()>& condition, std::chrono::seconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

class ServiceHost : public ::testing::Test {
 protected:
  // Managed processes left running on purpose, ended here: only these, by their recorded ids.
  void TearDown() override {
    for (const ProcessRef& p : left_running_) service().end(p);
  }
  std::vector<ProcessRef> left_running_;
};

TEST_F(ServiceHost, StartedFromAConsoleWritesOneLineAndExitsWithOne) {
  const std::regex line = service().is_windows()
      ? std::regex("Error: Winapi\\(Os \\{ code: 1063, kind: Uncategorized, message: \"[^\"\\n]+\" \\}\\)\n")
      : std::regex("Error: Winapi\\(Os \\{ code: 107, kind: NotConnected, message: "
                   "\"Transport endpoint is not connected\" \\}\\)\n");
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--help", "x y"}}) {
    const CommandResult r = service().run_from_console(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
  }
}

TEST_F(ServiceHost, RunsUntilTheStopControlWhichLeavesTheManagedProcessRunning) {
  service().start({"extra", "start arguments"});
  EXPECT_TRUE(service().reported_running());
  // A program that writes once and then waits, stopped once it has written: one that wrote after
  // the service had ended would die of the broken pipe, which is no termination by the service.
  const HttpReply started = post_json(Protocol::http1, "/start", start_body(service().sample_program(), "lines:1"));
  EXPECT_EQ(started.body, "");
  EXPECT_TRUE(eventually([] { return get(Protocol::http1, "/logs").body == "1\n"; }));
  EXPECT_TRUE(eventually([this] {
    left_running_ = service().managed_processes();
    return left_running_.size() == 1;
  }));
  service().stop();
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(left_running_.size(), 1u);
  EXPECT_TRUE(service().running(left_running_[0])) << "the managed process must outlive the service";
  EXPECT_EQ(service().service_output(), "");
}

TEST_F(ServiceHost, APortHeldByAnotherProgramLeavesTheServiceIdleButStoppable) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;  // earlier connections may linger in TIME_WAIT
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 8), 0);
  service().launch();
  EXPECT_TRUE(eventually([] { return service().reported_running(); }));
  std::this_thread::sleep_for(1s);
  // Connections reach the holder, which never answers: the service does not serve.
  EXPECT_EQ(raw_exchange("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 1s), "");
  EXPECT_EQ(service().stop_status(), 0);
  EXPECT_EQ(service().service_output(), "") << "start-up failures are discarded silently";
  ::close(holder);
}

// Nothing has been launched yet in this service's life.
TEST_F(ServiceHost, AFreshServiceRendersItsEmptyRingAsAnEmptyPlainText) {
  service().start();
  for (const Protocol p : {Protocol::http1, Protocol::http2}) {
    const HttpReply reply = get(p, "/logs");
    EXPECT_EQ(reply.status, 200) << protocol_name(p);
    EXPECT_EQ(reply.header("content-type"), "text/plain") << protocol_name(p);
    EXPECT_EQ(reply.body, "") << protocol_name(p);
  }
  service().stop();
}

TEST_F(ServiceHost, OtherControlsLeaveTheServiceServing) {
  if (!service().is_windows()) GTEST_SKIP() << "systemd has only the stop control";
  service().start();
  for (const char* action : {"interrogate", "pause", "continue", "128", "255"}) {
    const std::string out = send_control(action);
    EXPECT_NE(out.find("control "), std::string::npos) << out;
    EXPECT_EQ(get(Protocol::http1, "/ping").status, 200) << action;
    EXPECT_TRUE(service().reported_running()) << action;
  }
  EXPECT_NE(send_control("interrogate").find(": ok"), std::string::npos);
  service().stop();
}

}  // namespace
}  // namespace qh::e2e
