// Verification, launch, replacement, stop and output capture, driven over HTTP with the sample
// program, the one executable the build allows.
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"

namespace qh::e2e {
namespace {

std::string make_file(const std::string& name, const std::string& content) {
  const std::string path = scratch_dir() + "/" + name;
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), 0644);  // readable by every account, whatever the umask: its digest is shown
  return path;
}

const std::string kStartNotEnded = "The previous program has not ended yet; the start can be tried again.";
const std::string kStopNotEnded = "The program has not ended yet; the stop can be tried again.";

// A start, sent again (at most three times in all) where the reply says that trying again may
// serve, as a client would: under Wine a launch now and then fails while the new process starts up
// (ERROR_INTERNAL_ERROR, "Internal error."), and on a machine loaded to its last cycle a killed
// program may not have ended within the stop's 5 s bound, or the allowed program may not have been
// read within the test trees' 5 s client timeout (a refusal with an empty digest).
std::string start(const std::string& path, const std::string& arg, Protocol p = Protocol::http1) {
  for (int attempt = 1;; ++attempt) {
    const HttpReply reply = post_json(p, "/start", start_body(path, arg));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    const bool again = (service().is_windows() && reply.body.starts_with("Internal error")) ||
                       reply.body == kStartNotEnded ||
                       (path == service().sample_program() && reply.body == refusal(""));
    if (attempt == 3 || !again) return reply.body;
  }
}

// A stop, sent again while the program has not ended (for at most 30 s), as a client would.
HttpReply stop(Protocol p = Protocol::http1) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    HttpReply reply = post(p, "/stop");
    if (reply.body != kStopNotEnded || std::chrono::steady_clock::now() > deadline) return reply;
  }
}

std::string logs() { return get(Protocol::http1, "/logs").body; }

// Waits until the rendered ring ends with `tail`; returns the last render.
std::string wait_for_logs_ending(const std::string& tail, std::chrono::seconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string body;
  while (std::chrono::steady_clock::now() < deadline) {
    body = logs();
    if (body.size() >= tail.size() && body.compare(body.size() - tail.size(), tail.size(), tail) == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  return body;
}

bool wait_for_processes(int count, std::chrono::seconds timeout = 20s) {
  return eventually([count] { return static_cast<int>(service().managed_processes().size()) == count; }, timeout, 50ms);
}

class ManagedProcess : public ::testing::Test {
 protected:
  // The ring outlives every test, and tests wait for the lines their programs write: a ring that
  // ended with the same lines from an earlier test (in any order, or an earlier repetition) would
  // satisfy the wait before the program has written. A line of this test's own comes first.
  void SetUp() override {
    static int test_number = 0;
    const std::string marker = "arguments=1 [test " + std::to_string(++test_number) + "]\n";
    ASSERT_EQ(start(service().sample_program(), "test " + std::to_string(test_number)), "");
    // Present, not necessarily last: the program goes on to write a tick every second.
    ASSERT_TRUE(eventually([&] { return logs().find(marker) != std::string::npos; }, 20s, 50ms))
        << "the marker line never came";
    stop(Protocol::http1);
  }
  void TearDown() override { stop(Protocol::http1); }
};

TEST_F(ManagedProcess, RefusesEveryFileButTheAllowedOne) {
  const std::string other = make_file("other.bin", "not the sample program");
  const std::string directory = scratch_dir() + "/a-directory";
  ::mkdir(directory.c_str(), 0755);
  struct Case {
    std::string path;
    std::string digest_text;
  };
  const Case cases[] = {
      {service().service_path(other), sha256sum(other)},
      {service().service_path(make_file("empty.bin", "")),
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {service().service_path(scratch_dir() + "/does-not-exist"), ""},
      {service().service_path(directory), ""},
      {"", ""},
      {service().is_windows() ? "NUL" : "/dev/zero", ""},
  };
  for (const Case& c : cases) {
    for (const Protocol p : {Protocol::http1, Protocol::http2}) {
      EXPECT_EQ(start(c.path, "x", p), refusal(c.digest_text)) << c.path << " over " << protocol_name(p);
    }
  }
  EXPECT_EQ(service().managed_processes().size(), 0u);
}

// Hostile start bodies: each gets a clear answer and the service goes on serving.
TEST_F(ManagedProcess, AnswersHostileStartRequests) {
  const std::string fifo = scratch_dir() + "/fifo";
  ::unlink(fifo.c_str());  // from an earlier repetition
  ASSERT_EQ(run_command({"mkfifo", fifo}).status, 0);
  struct Case {
    std::string body;
    int status;
    std::string reply;  // a trailing '*' means "begins with"
  };
  const std::string sample = json_string(service().sample_program());
  const Case cases[] = {
      {"{\"path\":" + json_string(service().service_path(fifo)) + ",\"arg\":\"\"}", 200, refusal("")},
      {R"({"path":"a\u0000b","arg":""})", 200, refusal("")},
      {"{\"path\":\"\xff\xfe\",\"arg\":\"\"}", 400,
       "Request body deserialize error: invalid unicode code point at line 1 column 12"},
      {R"({"path":"\ud800","arg":""})", 400, "Request body deserialize error: lone leading surrogate in hex escape*"},
      {"{\"path\":" + sample + R"(,"arg":"x\u0000"})", 200, "nul byte found in provided data"},
      {"[" + sample + ",\"lines:1\",\"extra\"]", 400, "Request body deserialize error: trailing characters*"},
      {std::string(100000, '[') + std::string(100000, ']'), 400,
       "Request body deserialize error: invalid type: sequence, expected a string*"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = post_json(Protocol::http1, "/start", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 80);
    if (!c.reply.empty() && c.reply.back() == '*') {
      EXPECT_EQ(reply.body.rfind(c.reply.substr(0, c.reply.size() - 1), 0), 0u) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.reply) << c.body.substr(0, 80);
    }
  }
  EXPECT_EQ(get(Protocol::http2, "/ping").status, 200);
}

TEST_F(ManagedProcess, DigestsFilesAtBlockAndBufferBoundaries) {
  for (const std::size_t size : {0, 1, 55, 56, 63, 64, 65, 4095, 4096, 4097, 100000}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    const std::string path = make_file("sized-" + std::to_string(size), content);
    EXPECT_EQ(start(service().service_path(path), ""), refusal(sha256sum(path))) << size << " bytes";
  }
}

TEST_F(ManagedProcess, RefusesAFileHeldOpenForWriting) {
  if (service().is_windows()) GTEST_SKIP() << "Wine's sharing checks do not see Linux writers";
  const std::string path = make_file("held.bin", "content");
  const int writer = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(start(path, ""), refusal(""));
  ::close(writer);
  EXPECT_EQ(start(path, ""), refusal(sha256sum(path)));
}

TEST_F(ManagedProcess, StartsTheSampleAndPassesItsArgumentExactly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "arguments=1 []"},
      {"hello world", "arguments=1 [hello world]"},
      {"tab\there", "arguments=1 [tab\there]"},
      {R"(quote " and \back\slashes\)", R"(arguments=1 [quote " and \back\slashes\])"},
      {R"(C:\my dir\)", R"(arguments=1 [C:\my dir\])"},
      {"caf\xc3\xa9", "arguments=1 [caf\xc3\xa9]"},
  };
  // The newest program's lines: what follows the last "started" in the ring. Its ticks may follow
  // its arguments' line before a loaded machine's next look at the ring.
  const auto newest_program = [](const std::string& body) {
    const auto at = body.rfind("started\n\n");
    return at == std::string::npos ? std::string() : body.substr(at);
  };
  for (const auto& [arg, line] : cases) {
    EXPECT_EQ(start(service().sample_program(), arg), "") << arg;
    const std::string wanted = "started\n\n" + line + "\n";
    std::string body;
    EXPECT_TRUE(eventually([&] {
      body = logs();
      return newest_program(body).starts_with(wanted);
    }, 20s, 50ms)) << arg << ": " << body;
  }
  EXPECT_TRUE(wait_for_processes(1));
}

TEST_F(ManagedProcess, ARefusedStartLeavesTheRunningProcessAlone) {
  ASSERT_EQ(start(service().sample_program(), "lines:2"), "");
  ASSERT_TRUE(wait_for_logs_ending("1\n\n2\n").ends_with("1\n\n2\n"));
  const std::string before = logs();
  EXPECT_EQ(start(service().service_path(make_file("refused.bin", "x")), "lines:9").rfind("The SHA256 hash", 0), 0u);
  EXPECT_EQ(logs(), before);
  EXPECT_TRUE(wait_for_processes(1));
}

TEST_F(ManagedProcess, AVerifiedStartReplacesTheRunningProcess) {
  // Each instance takes the same file for itself alone, which the old one holds until it has
  // ended: the new one finds it free only if the old one ended before it was created.
  const std::string held = "hold:" + service().service_path(scratch_dir() + "/held-by-the-sample");
  ASSERT_EQ(start(service().sample_program(), held), "");
  // The ring's newest entries once they match `pattern` (at their end), or "" after 20 s.
  const auto newest_matching = [](const std::regex& pattern, std::smatch& m, std::string& tail) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
      const std::string body = logs();
      tail = body.substr(body.size() > 200 ? body.size() - 200 : 0);
      if (std::regex_search(tail, m, pattern)) return true;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  };
  std::smatch m;
  std::string first, second;
  ASSERT_TRUE(newest_matching(std::regex("pid=([0-9]+) lock=taken\n$"), m, first)) << first;
  const int old_pid = std::stoi(m[1]);
  ASSERT_EQ(start(service().sample_program(), held), "");
  if (!service().is_windows()) {
    // Waited for: by the time of the reply the old process has been reaped, not left a zombie.
    errno = 0;
    EXPECT_EQ(::kill(old_pid, 0), -1);
    EXPECT_EQ(errno, ESRCH) << "process " << old_pid << " is still there";
  }
  ASSERT_TRUE(newest_matching(std::regex("pid=[0-9]+ lock=taken\n\npid=([0-9]+) lock=(taken|busy)\n$"), m, second))
      << second;
  EXPECT_EQ(m[2], "taken") << second;
  EXPECT_NE(std::stoi(m[1]), old_pid);
  if (service().is_windows()) {
    EXPECT_TRUE(wait_for_processes(1));
  } else {
    EXPECT_EQ(children_of(service().pid()), std::vector<int>{std::stoi(m[1])});
  }
}

// `stop` ignores its body, so it is carried out and answered once the head is complete: over
// HTTP/1.x whether the body that follows can be framed or never ends.
TEST_F(ManagedProcess, StopNeitherWaitsForNorDependsOnItsBody) {
  const std::string bodies[] = {
      "Transfer-Encoding: chunked\r\n\r\nzz\r\nnot a chunk\r\n",  // cannot be framed
      "Content-Length: 100\r\n\r\nonly a few bytes",               // never ends
  };
  for (const std::string& body : bodies) {
    ASSERT_EQ(start(service().sample_program(), ""), "");
    if (!service().is_windows()) {
      ASSERT_EQ(children_of(service().pid()).size(), 1u);
    }
    // The reply comes once the program is stopped; a body that never ends keeps the connection open.
    const std::string reply = raw_exchange_until("POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\n" + body,
                                                 "HTTP/1.1 200 OK\r\n", 5s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << body << reply;
    if (service().is_windows()) {
      EXPECT_TRUE(wait_for_processes(0)) << body << "the managed process still runs";
    } else {
      EXPECT_EQ(children_of(service().pid()).size(), 0u) << body << "the managed process was not stopped";
    }
  }
}

TEST_F(ManagedProcess, KeepsTheNewestHundredLines) {
  ASSERT_EQ(start(service().sample_program(), "lines:150"), "");
  const std::string body = wait_for_logs_ending("\n150\n");
  std::string expected;
  for (int i = 51; i <= 150; ++i) expected += std::to_string(i) + (i < 150 ? "\n\n" : "\n");
  EXPECT_EQ(body, expected);
}

TEST_F(ManagedProcess, CutsOutputIntoLines) {
  struct Case {
    std::string mode;
    std::string tail;  // how the newest entries render
  };
  const Case cases[] = {
      {"crlf", "alpha\n\nbeta\n\nmid\rdle\n"},
      {"empty", "before\n\n\n\nafter\n"},
      {"no-newline", "first\n\nlast\n"},
      {"long:1048576", std::string(1048576, 'x') + "\n"},
      // Longer lines are cut at the entry limit of 4 MiB.
      {"long:64000000", std::string(4 * 1024 * 1024, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(start(service().sample_program(), c.mode), "");
    const std::string body = wait_for_logs_ending(c.tail);
    EXPECT_TRUE(body.ends_with(c.tail)) << c.mode << ": " << body.substr(body.size() > 200 ? body.size() - 200 : 0);
    if (c.mode.rfind("long", 0) == 0) {
      EXPECT_TRUE(body.ends_with("\n\n" + c.tail)) << "the long line is one entry";
      // Through a small receive window the reply goes out in many writes: none of it may be lost
      // or sent twice where the first write ends.
      const std::string raw = raw_exchange("GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                           1500ms, 4096);
      const std::size_t head_end = raw.find("\r\n\r\n");
      ASSERT_NE(head_end, std::string::npos) << c.mode;
      EXPECT_TRUE(raw.compare(head_end + 4, std::string::npos, body) == 0)
          << c.mode << ": " << raw.size() - head_end - 4 << " body bytes, " << body.size() << " expected";
    }
  }
}

TEST_F(ManagedProcess, StopsCapturingAtALineThatIsNotUtf8) {
  ASSERT_EQ(start(service().sample_program(), "bad-utf8"), "");
  EXPECT_TRUE(wait_for_logs_ending("good 1\n").ends_with("good 1\n"));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(logs().ends_with("good 1\n")) << "nothing after the bad line is stored";
}

TEST_F(ManagedProcess, ANulInTheArgumentFailsTheLaunch) {
  // A previous program that has written all it will: a slow reader could otherwise store its
  // lines after the launch error (lines of a stopped program may come after the reply).
  ASSERT_EQ(start(service().sample_program(), "lines:1"), "");
  ASSERT_TRUE(wait_for_logs_ending("\n1\n").ends_with("\n1\n"));
  EXPECT_EQ(post_json(Protocol::http2, "/start",
                      "{\"path\":" + json_string(service().sample_program()) + ",\"arg\":\"a\\u0000b\"}")
                .body,
            "nul byte found in provided data");
  EXPECT_TRUE(logs().ends_with("\nnul byte found in provided data\n"));
  EXPECT_TRUE(wait_for_processes(0)) << "the previous process was stopped";
}

TEST_F(ManagedProcess, StopRepliesEmptyWhateverTheSlotHolds) {
  for (int i = 0; i < 2; ++i) {
    const HttpReply reply = stop(Protocol::http1);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
  }
  ASSERT_EQ(start(service().sample_program(), "exit"), "");
  std::this_thread::sleep_for(300ms);  // it has ended by itself
  EXPECT_EQ(stop(Protocol::http2).body, "");
  ASSERT_EQ(start(service().sample_program(), ""), "");
  EXPECT_TRUE(wait_for_processes(1));
  EXPECT_EQ(stop(Protocol::http2).body, "");
  EXPECT_TRUE(wait_for_processes(0));
}

TEST_F(ManagedProcess, ConcurrentStartsLeaveExactlyOneProcess) {
  std::vector<std::future<std::string>> starts;
  for (int i = 0; i < 12; ++i) {
    starts.push_back(std::async(std::launch::async, [i] {
      return start(service().sample_program(), "", i % 2 ? Protocol::http1 : Protocol::http2);
    }));
  }
  for (auto& s : starts) EXPECT_EQ(s.get(), "");
  EXPECT_TRUE(wait_for_processes(1)) << service().managed_processes().size();
}

// Starts, stops and log reads from many clients at once while the programs write: every request
// is answered, and no two managed processes ever run at the same time.
TEST_F(ManagedProcess, StormsOfStartsStopsAndLogReadsNeverRunTwoProcesses) {
  std::atomic<bool> storming{true};
  std::atomic<int> most{0};
  // Counted among the service's children on Linux, where a terminated program is gone once the
  // service has reaped it (a Toolhelp snapshot under Wine takes too long to watch a storm).
  std::thread monitor([&] {
    while (storming && !service().is_windows()) {
      most = std::max(most.load(), static_cast<int>(service().managed_processes().size()));
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::future<void>> clients;
  for (int c = 0; c < 8; ++c) {
    clients.push_back(std::async(std::launch::async, [c] {
      const Protocol protocol = c % 2 ? Protocol::http1 : Protocol::http2;
      for (int i = 0; i < 8; ++i) {
        switch (c % 4) {
          case 0:
          case 1: {
            // Under Wine a launch now and then fails while the new process starts up
            // (ERROR_INTERNAL_ERROR); the service answers with that error, which is still an
            // answer, and nothing ran. On a machine loaded enough that a killed program has not
            // ended within the bound, the start launches nothing and says so.
            const std::string reply = start(service().sample_program(), "lines:200", protocol);
            EXPECT_TRUE(reply.empty() || reply == kStartNotEnded ||
                        (service().is_windows() && reply.starts_with("Internal error")))
                << reply;
            break;
          }
          case 2: {
            const HttpReply reply = stop(protocol);
            EXPECT_EQ(reply.status, 200);
            EXPECT_TRUE(reply.body.empty() || reply.body == kStopNotEnded) << reply.body;
            break;
          }
          default:
            EXPECT_EQ(get(protocol, "/logs").status, 200);
        }
      }
    }));
  }
  for (auto& client : clients) client.get();
  storming = false;
  monitor.join();
  EXPECT_LE(most.load(), 1) << "managed processes seen at once";
  EXPECT_EQ(stop(Protocol::http1).status, 200);
  EXPECT_TRUE(wait_for_processes(0));
  EXPECT_EQ(get(Protocol::http1, "/ping").status, 200);
}

std::size_t entries(const std::string& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

// What the service process holds: open descriptors (handles on Windows), threads, and resident
// memory in KiB (Linux only; 0 elsewhere).
struct Holdings {
  std::size_t handles = 0;
  std::size_t threads = 0;
  std::size_t rss_kib = 0;
};

Holdings holdings() {
  Holdings h;
  if (service().is_windows()) {
    const std::string counts = send_control("counts");
    std::sscanf(counts.c_str(), "handles %zu threads %zu", &h.handles, &h.threads);
    return h;
  }
  const int pid = service().pid();
  const std::string proc = "/proc/" + std::to_string(pid);
  h.handles = entries(proc + "/fd");
  h.threads = entries(proc + "/task");
  h.rss_kib = resident_kib(pid);
  return h;
}

std::size_t env_count(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::stoul(v) : fallback;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// QH_SOAK_CYCLES and QH_SOAK_REQUESTS make this a soak run (scripts/soak); the defaults keep the
// ordinary test run short.
TEST_F(ManagedProcess, CyclesAndRequestsLeakNothing) {
  const std::size_t cycles = env_count("QH_SOAK_CYCLES", service().is_windows() ? 50 : 200);
  const std::size_t requests = env_count("QH_SOAK_REQUESTS", 5000);
  // Until the service holds no more than `want`, for up to 30 s. Either count may include what
  // is briefly held: on a loaded machine the audit writer, below the serving priority, may still
  // be naming the last callers (a scan of /proc holds three descriptors) well after the last stop,
  // so a count below the one before is no fault, and a leak per cycle or request still shows.
  auto settle = [](const Holdings& want) {
    Holdings now = holdings();
    for (int i = 0; i < 600 && !(now.handles <= want.handles && now.threads <= want.threads); ++i) {
      std::this_thread::sleep_for(50ms);
      now = holdings();
    }
    return now;
  };
  // Pipelined pings, 100 to a connection; the last one closes it.
  constexpr std::size_t kPerConnection = 100;
  std::string pipelined;
  for (std::size_t i = 1; i < kPerConnection; ++i) pipelined += "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  pipelined += "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // Warm up: pools and system libraries take their threads and handles on first use.
  for (int i = 0; i < 4; ++i) {
    start(service().sample_program(), "lines:1", i % 2 ? Protocol::http1 : Protocol::http2);
    wait_for_logs_ending("\n1\n");
    stop(i % 2 ? Protocol::http2 : Protocol::http1);
    raw_exchange(pipelined, 10s);
  }
  std::this_thread::sleep_for(500ms);
  const Holdings before = holdings();
  ASSERT_GT(before.handles, 0u) << (service().is_windows() ? send_control("counts") : "");
  ASSERT_GT(before.threads, 0u);

  for (std::size_t i = 0; i < cycles; ++i) {
    const Protocol protocol = i % 3 ? Protocol::http1 : Protocol::http2;
    if (service().is_windows()) {
      // Wine keeps the console host of a console program killed during its start-up running,
      // and that host holds the program's standard handles, our pipe among them: each program
      // gets to write before it is stopped.
      const std::string last = std::to_string(i + 2);
      ASSERT_EQ(start(service().sample_program(), "lines:" + last, protocol), "") << "cycle " << i;
      wait_for_logs_ending("\n" + last + "\n");
    } else {
      ASSERT_EQ(start(service().sample_program(), i % 2 ? "lines:3" : "exit", protocol), "");
    }
    ASSERT_EQ(stop(i % 2 ? Protocol::http2 : Protocol::http1).status, 200);
  }
  for (std::size_t sent = 0; sent < requests; sent += kPerConnection) {
    ASSERT_EQ(occurrences(raw_exchange(pipelined, 10s), "HTTP/1.1 200 OK\r\n"), kPerConnection);
  }
  const Holdings after = settle(before);
  std::cout << "after " << cycles << " start/stop cycles and " << requests << " requests: handles "
            << before.handles << " -> " << after.handles << ", threads " << before.threads << " -> "
            << after.threads << ", resident " << before.rss_kib << " KiB -> " << after.rss_kib << " KiB\n";
  if (service().is_windows()) {
    // Under Wine the count sometimes ends one handle above where it started, the same after 50
    // cycles as after 150: a leak per cycle or per request still shows.
    EXPECT_LE(after.handles, before.handles + 2) << "handles";
  } else {
    EXPECT_LE(after.handles, before.handles) << "open descriptors";
  }
  EXPECT_LE(after.threads, before.threads) << "threads";
  // Memory is judged on soak runs only, where the run is long enough for a leak to show above
  // allocator noise (and the service is expected to be a release build).
  if (const char* bound = std::getenv("QH_SOAK_RSS_GROWTH_KIB"); bound != nullptr && before.rss_kib > 0) {
    EXPECT_LT(after.rss_kib, before.rss_kib + std::stoul(bound)) << "resident memory";
  }
}

// The managed process must not hold the service's sockets: a connection the service closes while
// one runs (here an HTTP/2 connection ended by a protocol error, closed without a shutdown
// first, on a socket the service had been accepting on when the process started) must end
// for its client at once.
TEST_F(ManagedProcess, ConnectionsTheServiceClosesEndWhileAProcessRuns) {
  ASSERT_EQ(start(service().sample_program(), ""), "");
  ASSERT_TRUE(wait_for_processes(1));
  const int fd = open_connection();
  ASSERT_GE(fd, 0);
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bytes += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);        // SETTINGS, empty
  bytes += std::string("\x00\x00\x01\x00\x00\x00\x00\x00\x00" "x", 10);   // DATA on stream 0
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  const timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
  }
  const bool timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  ::close(fd);
  EXPECT_FALSE(timed_out) << "the connection stayed open after the service had closed it";
}

TEST_F(ManagedProcess, TheChildHoldsOnlyItsStandardDescriptors) {
  if (service().is_windows()) GTEST_SKIP() << "descriptors are a POSIX notion";
  ASSERT_EQ(start(service().sample_program(), "fds"), "");
  EXPECT_TRUE(wait_for_logs_ending("fds=none\n").ends_with("fds=none\n")) << logs();
}

// The program gets the service's environment, less the service manager's notify socket: it must
// not report to the manager in the service's name.
TEST_F(ManagedProcess, TheChildGetsTheEnvironmentWithoutTheNotifySocket) {
  if (service().is_windows()) GTEST_SKIP() << "the notify protocol is the Linux service manager's";
  const char* path = std::getenv("PATH");
  const std::pair<std::string, std::string> cases[] = {
      {"env:NOTIFY_SOCKET", "NOTIFY_SOCKET unset"},
      {"env:PATH", std::string("PATH=") + (path != nullptr ? path : "")},
  };
  for (const auto& [arg, line] : cases) {
    ASSERT_EQ(start(service().sample_program(), arg), "");
    EXPECT_TRUE(wait_for_logs_ending(line + "\n").ends_with(line + "\n")) << logs();
  }
}

// A FUSE file system that answers the kernel's first request (INIT) and never another one: every
// lookup under its mount waits, unanswered, until the file system is aborted (when this object
// goes). What a user's own FUSE daemon can do to any process that looks into its mount. The
// mount needs root (as the end-to-end tests run in CI); ok() says whether it was made.
class SilentFuseMount {
 public:
  SilentFuseMount() {
    char dir[] = "/tmp/qh-silent-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      fail("mkdtemp");
      return;
    }
    dir_ = dir;
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      fail("/dev/fuse");
      return;
    }
    const std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("qh-silent", dir_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      fail("mount");
      return;
    }
    mounted_ = true;
    reader_ = std::thread([this] { serve(); });
  }
  ~SilentFuseMount() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    // The last descriptor of the device aborts the connection: every waiting request fails.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (fd_ >= 0) ::close(fd_);
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  SilentFuseMount(const SilentFuseMount&) = delete;
  SilentFuseMount& operator=(const SilentFuseMount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }

  // Waits until `count` requests wait unanswered.
  bool wait_for_requests(int count, std::chrono::seconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (waiting_ < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  void fail(const char* what) { error_ = std::string(what) + ": " + std::strerror(errno); }

  void serve() {
    std::vector<char> buffer(1 << 20);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) continue;
      fuse_in_header in;
      std::memcpy(&in, buffer.data(), sizeof in);
      if (in.opcode != FUSE_INIT) {
        ++waiting_;  // never answered
        continue;
      }
      struct {
        fuse_out_header header;
        fuse_init_out init;
      } reply{};
      reply.header.len = sizeof reply;
      reply.header.unique = in.unique;
      fuse_init_in offered;
      std::memcpy(&offered, buffer.data() + sizeof in, sizeof offered);
      // Lookups in one folder are sent side by side, not one after the other: each start's
      // lookup reaches (and waits in) the file system itself.
      reply.init.flags = offered.flags & FUSE_PARALLEL_DIROPS;
      reply.init.major = FUSE_KERNEL_VERSION;
      reply.init.minor = FUSE_KERNEL_MINOR_VERSION;
      reply.init.max_write = 4096;
      reply.init.max_background = 16;
      reply.init.congestion_threshold = 12;
      reply.init.time_gran = 1;
      static_cast<void>(::write(fd_, &reply, sizeof reply));
    }
  }

  std::string dir_;
  std::string error_;
  int fd_ = -1;
  bool mounted_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> waiting_{0};
  std::thread reader_;
};

// Starts whose file waits in the file system for ever hold their own requests only: with more of
// them than the slot pool of a two-processor machine has threads, over both protocols, stop,
// logs, ping and a start of the allowed program are answered within the client timeout. Nothing
// on Linux can cut such a lookup short: the stuck starts are answered once the file system goes.
TEST_F(ManagedProcess, StartsThatWaitInTheFileSystemHoldOnlyTheirOwnRequests) {
  if (service().is_windows()) GTEST_SKIP() << "FUSE is a Linux file system";
  std::optional<SilentFuseMount> fs(std::in_place);
  if (!fs->ok()) GTEST_SKIP() << "no FUSE mount can be made here: " << fs->error();
  const Holdings before = holdings();

  // QH_STUCK_STARTS sets how many, to see what each costs (the figures line).
  const int stuck_starts = static_cast<int>(env_count("QH_STUCK_STARTS", 6));
  const std::string mount = fs->dir();
  std::vector<std::future<HttpReply>> stuck;
  for (int i = 0; i < stuck_starts; ++i) {
    stuck.push_back(std::async(std::launch::async, [mount, i] {
      return post_json(i % 2 == 0 ? Protocol::http1 : Protocol::http2, "/start",
                       start_body(mount + "/stuck-" + std::to_string(i), "x"));
    }));
  }
  EXPECT_TRUE(fs->wait_for_requests(stuck_starts, 30s)) << "not every start looked into the file system";
  const Holdings stuck_holdings = holdings();

  const std::string digest = get(Protocol::http1, "/ping").body;
  struct Case {
    std::string what;
    std::function<HttpReply()> request;
    std::string body;
  };
  const Case cases[] = {
      {"stop", [] { return stop(Protocol::http1); }, ""},
      {"stop over HTTP/2", [] { return stop(Protocol::http2); }, ""},
      {"ping", [] { return get(Protocol::http1, "/ping"); }, digest},
      {"start of the allowed program",
       [] { return post_json(Protocol::http1, "/start", start_body(service().sample_program(), "stuck test")); }, ""},
      {"start over HTTP/2",
       [] { return post_json(Protocol::http2, "/start", start_body(service().sample_program(), "stuck test")); }, ""},
      {"logs", [] { return get(Protocol::http1, "/logs"); }, ""},
  };
  std::vector<std::future<HttpReply>> unanswered;  // kept until the file system goes
  for (const Case& c : cases) {
    std::future<HttpReply> reply = std::async(std::launch::async, c.request);
    if (reply.wait_for(client_timeout()) != std::future_status::ready) {
      ADD_FAILURE() << c.what << ": no reply within the client timeout";
      unanswered.push_back(std::move(reply));
      continue;
    }
    const HttpReply r = reply.get();
    EXPECT_EQ(r.status, 200) << c.what;
    if (c.what != "logs") {
      EXPECT_EQ(r.body, c.body) << c.what;
    }
  }
  EXPECT_TRUE(wait_for_logs_ending("arguments=1 [stuck test]\n").find("arguments=1 [stuck test]\n") !=
              std::string::npos);
  EXPECT_TRUE(wait_for_processes(1));
  for (auto& reply : stuck) EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout) << "a stuck start was answered";

  std::printf("[ figures  ] %d stuck starts: service threads %zu -> %zu, resident %zu -> %zu KiB\n", stuck_starts,
              before.threads, stuck_holdings.threads, before.rss_kib, stuck_holdings.rss_kib);
  fs.reset();  // aborted: every waiting lookup fails
  for (auto& reply : stuck) {
    const HttpReply r = reply.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, refusal(""));
  }
  for (auto& reply : unanswered) reply.wait();
}

// A program that cannot end in time: it waits in a file system that has read its request and
// never answers, where not even SIGKILL ends it until the file system goes. The replacing start
// gives up waiting after the bound and launches nothing beside it, and so does every start and
// stop while it lives, each after ending it again and waiting once more; once it has ended, the
// next start launches. The slow requests go over HTTP/1.1, each waits one bound (about 5 s).
TEST_F(ManagedProcess, NothingIsLaunchedBesideAProgramThatHasNotEndedYet) {
  // Under Wine a program in that wait counts as ended once it has been sent the kill.
  if (service().is_windows()) GTEST_SKIP() << "FUSE is a Linux file system";
  std::optional<SilentFuseMount> fs(std::in_place);
  if (!fs->ok()) GTEST_SKIP() << "no FUSE mount can be made here: " << fs->error();

  ASSERT_EQ(start(service().sample_program(), "hold:" + fs->dir() + "/held"), "");
  ASSERT_TRUE(fs->wait_for_requests(1, 30s)) << "the program never looked into the file system";
  ASSERT_TRUE(wait_for_processes(1));
  const ProcessRef stuck = service().managed_processes().front();

  struct Case {
    std::string what;
    std::function<HttpReply()> request;
    std::string body;
  };
  const Case cases[] = {
      {"replacing start", [] { return post_json(Protocol::http1, "/start", start_body(service().sample_program(), "beside")); },
       kStartNotEnded},
      {"stop", [] { return post(Protocol::http1, "/stop"); }, kStopNotEnded},
      {"start after the stop", [] { return post_json(Protocol::http1, "/start", start_body(service().sample_program(), "beside")); },
       kStartNotEnded},
  };
  for (const Case& c : cases) {
    const HttpReply reply = c.request();
    EXPECT_EQ(reply.status, 200) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
    const std::vector<ProcessRef> running = service().managed_processes();
    ASSERT_EQ(running.size(), 1u) << c.what << ": a program was launched beside the one that has not ended";
    EXPECT_EQ(running.front().pid, stuck.pid) << c.what;
  }
  // A failed start's text is the ring's newest entry, as every launch error's is.
  EXPECT_TRUE(logs().ends_with("\n" + kStartNotEnded + "\n")) << logs();

  fs.reset();  // aborted: the program's wait fails, and the kill it was sent ends it
  ASSERT_TRUE(eventually([&] { return !service().running(stuck); }, 20s, 20ms))
      << "the program did not end once its file system had gone";
  ASSERT_EQ(start(service().sample_program(), "after the end"), "");
  ASSERT_TRUE(eventually([] { return logs().find("arguments=1 [after the end]\n") != std::string::npos; }, 20s, 50ms))
      << "the new program's line never came";
  const std::vector<ProcessRef> after = service().managed_processes();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after.front().pid, stuck.pid);
  EXPECT_EQ(stop(Protocol::http1).body, "");
  EXPECT_TRUE(wait_for_processes(0));
}

// A mount the test made, taken away when the test leaves however it leaves (lazily, so that a
// mount still busy goes as well).
struct MountedHere {
  std::string path;
  MountedHere() = default;
  MountedHere(const MountedHere&) = delete;
  MountedHere& operator=(const MountedHere&) = delete;
  ~MountedHere() {
    if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
  }
};

// A FUSE daemon, which any user may run, answers every read as it likes: the exec could be served
// other bytes than the hash. The same file is allowed on the local disk and refused there.
TEST_F(ManagedProcess, RefusesTheAllowedProgramOnAUserSpaceFileSystem) {
  if (service().is_windows()) GTEST_SKIP() << "FUSE is a Linux file system";
  const std::string source = protected_dir() + "/fuse-source";
  const std::string mount = protected_dir() + "/fuse-mount";
  std::filesystem::create_directories(source);
  std::filesystem::create_directories(mount);
  ::chmod(source.c_str(), 0755);  // whatever the umask: only the file system may decide
  std::filesystem::copy_file(service().sample_program(), source + "/program",
                             std::filesystem::copy_options::overwrite_existing);
  const CommandResult mounted = run_command({"bindfs", source, mount});
  if (mounted.status != 0) GTEST_SKIP() << "no FUSE mount can be made here: " << mounted.err;
  MountedHere fuse_mount;
  fuse_mount.path = mount;
  EXPECT_EQ(start(mount + "/program", "exit"), refusal(""));
  EXPECT_EQ(start(source + "/program", "exit"), "");
}

// A folder of the test's own, made anew with this owner and mode. A
// folder that cannot be given them fails the test (gtest reports the exception) rather than
// handing on a name the caller would build on.
std::string make_folder(const std::string& path, mode_t mode, uid_t owner = ::geteuid()) {
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  if (::chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0 || ::chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("cannot give " + path + " its owner and mode: " + std::strerror(errno));
  }
  return path;
}

std::string copy_sample(const std::string& folder) {
  const std::string path = folder + "/quorvel-helper-sample";
  std::filesystem::copy_file(service().sample_program(), path, std::filesystem::copy_options::overwrite_existing);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Every copy of the allowed program has the allowed digest; what it loads from beside itself (its
// $ORIGIN libraries, plug-ins, configuration) must be out of other accounts' reach as well.
TEST_F(ManagedProcess, RefusesTheAllowedProgramWhereAnotherAccountCouldChangeWhatItRunsFrom) {
  if (service().is_windows()) GTEST_SKIP() << "the Windows build decides over security descriptors";
  const std::string base = protected_dir() + "/locations";
  make_folder(base, 0755);
  ASSERT_EQ(start(service().sample_program(), "lines:1"), "");
  ASSERT_TRUE(wait_for_processes(1));
  const std::vector<ProcessRef> running = service().managed_processes();
  const bool root = ::geteuid() == 0;  // only root can give a folder to another account

  struct Case {
    std::string name;
    std::string program;
    std::string reply;
  };
  std::vector<Case> cases;
  for (const mode_t mode : {mode_t{0777}, mode_t{01777}}) {
    const std::string folder = make_folder(base + "/mode-" + std::to_string(mode), mode);
    cases.push_back({"a folder of mode " + std::to_string(mode), copy_sample(folder),
                     location_refusal(folder, "other accounts can write it")});
  }
  // Others may add entries to a sticky folder, as to /tmp: beside the program's folder, where it
  // reaches them through "..".
  const std::string sticky = make_folder(base + "/sticky-above", 01777);
  cases.push_back({"below a sticky folder others may write", copy_sample(make_folder(sticky + "/inside", 0755)),
                   location_refusal(sticky, "other accounts can write it")});
  const std::string group = make_folder(base + "/group-writable", 0775);
  if (::chown(group.c_str(), static_cast<uid_t>(-1), 65534) == 0) {
    cases.push_back({"a folder its group may write", copy_sample(group),
                     location_refusal(group, "the accounts of its group (gid 65534) can write it")});
  }
  if (root) {
    const std::string owned = make_folder(base + "/owned-by-nobody", 0755, 65534);
    cases.push_back({"a folder another account owns", copy_sample(owned),
                     location_refusal(owned, "it is owned by another account (uid 65534)")});
    const std::string above = make_folder(base + "/above-owned-by-nobody", 0755, 65534);
    const std::string inner = make_folder(above + "/inner", 0755, 0);
    cases.push_back({"below a folder another account owns", copy_sample(inner),
                     location_refusal(above, "it is owned by another account (uid 65534)")});
    const std::string file_folder = make_folder(base + "/file-owned-by-nobody", 0755);
    const std::string file = copy_sample(file_folder);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    cases.push_back({"a program another account owns", file,
                     location_refusal(file, "it is owned by another account (uid 65534)")});
  }
  const std::string writable_file = copy_sample(make_folder(base + "/file-writable", 0755));
  ::chmod(writable_file.c_str(), 0757);
  cases.push_back({"a program others may write", writable_file, location_refusal(writable_file, "other accounts can write it")});

  for (const Case& c : cases) {
    for (const Protocol p : {Protocol::http1, Protocol::http2}) {
      EXPECT_EQ(start(c.program, "lines:1", p), c.reply) << c.name << " over " << protocol_name(p);
    }
  }
  // Refused as a wrong digest is: the running program stays as it was.
  const std::vector<ProcessRef> after = service().managed_processes();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].pid, running[0].pid);
  EXPECT_EQ(after[0].started, running[0].started);
  if (!root) GTEST_SKIP() << "the cases of folders another account owns need root (to give them away)";
}

TEST_F(ManagedProcess, StartsTheAllowedProgramFromAProtectedFolder) {
  if (service().is_windows()) GTEST_SKIP() << "the Windows build decides over security descriptors";
  const std::string base = make_folder(protected_dir() + "/protected", 0755);
  std::vector<std::string> cases = {
      copy_sample(make_folder(base + "/plain", 0755)),
      copy_sample(make_folder(base + "/private", 0700)),
  };
  // Root's group may write a folder above (its members are as trusted as root).
  if (::getegid() == 0) cases.push_back(copy_sample(make_folder(make_folder(base + "/root-group", 0775) + "/inside", 0755)));
  for (const std::string& program : cases) {
    const std::string line = "arguments=1 [" + program + "]";
    EXPECT_EQ(start(program, program), "") << program;
    EXPECT_TRUE(wait_for_logs_ending(line + "\n").ends_with(line + "\n")) << program;
    EXPECT_TRUE(wait_for_processes(1)) << program;
  }
}

// Runs `script` with sh as a real second account (nobody), as an attacker would; only root can.
CommandResult as_another_account(const std::string& script) {
  return run_command(as_other_account_argv({"sh", "-c", script}));
}

// The sample's report of what it found beside its first argument (beside:NAME, a name of this
// start's own): its two ring entries as the ring renders them, once both came.
std::string beside_report(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string body;
  while (std::chrono::steady_clock::now() < deadline) {
    body = logs();
    const std::size_t found = body.rfind("\n\n" + name);
    const std::size_t end = found == std::string::npos ? found : body.find('\n', found + 2);
    if (end != std::string::npos) {
      const std::size_t before = found == 0 ? std::string::npos : body.rfind("\n\n", found - 1);
      const std::size_t begin = before == std::string::npos ? 0 : before + 2;
      return body.substr(begin, end + 1 - begin);
    }
    std::this_thread::sleep_for(50ms);
  }
  return "(no report) " + body;
}

// Another account links to the protected program from a folder of its own that everyone may
// write, beside a plug-in of its own, and starts the link. The digest matches and the location
// check follows the link to the protected file; the program must then be told the name that was
// checked, or a program that finds its plug-ins from its first argument (on Windows the command
// line's first word) would load the other account's as root or LocalSystem. Under Wine the
// service follows the host's link as Windows follows a symbolic link.
TEST_F(ManagedProcess, TheProgramIsToldTheNameThatWasCheckedNotTheLinkItWasReachedBy) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root (setpriv)";
  const bool windows = service().is_windows();
  // The Windows tests' programs lie in the build tree, which Wine shows as no other account's.
  const std::string program = windows ? bin_dir() + "/quorvel-helper-sample.exe"
                                      : copy_sample(make_folder(protected_dir() + "/named", 0755));
  const std::string link_name = windows ? "quorvel-helper-sample.exe" : "quorvel-helper-sample";
  const CommandResult made = as_another_account(
      "d=$(mktemp -d /tmp/qh-e2e-planted.XXXXXX) && ln -s '" + program + "' \"$d/" + link_name +
      "\" && echo PLANTED > \"$d/plugin\" && chmod 0777 \"$d\" && printf %s \"$d\"");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string planted = made.out;
  // Taken away by its owner however the test leaves.
  struct Planted {
    std::string folder;
    ~Planted() { as_another_account("rm -rf '" + folder + "'"); }
  } planted_folder{planted};
  const std::string link = service().service_path(planted + "/" + link_name);
  ASSERT_EQ(std::filesystem::read_symlink(planted + "/" + link_name), program);
  const std::string checked = service().service_path(program);

  EXPECT_EQ(start(link, "beside:plugin"), "");
  EXPECT_EQ(beside_report("plugin"), "argv0=" + checked + "\n\nplugin absent\n");
  stop(Protocol::http1);
  // The control: a plug-in beside the checked name is found, so the report above can tell.
  struct Own {
    std::filesystem::path file;
    ~Own() { std::filesystem::remove(file); }
  } own{std::filesystem::path(program).parent_path() / "own-plugin"};
  std::ofstream(own.file) << "protected\n";
  EXPECT_EQ(start(link, "beside:own-plugin"), "");
  EXPECT_EQ(beside_report("own-plugin"), "argv0=" + checked + "\n\nown-plugin: protected\n");
  stop(Protocol::http1);
}

// A root-owned bin/ directly inside a root-owned sticky folder that everyone may write: another
// account adds lib/ beside bin/, which a program reaches as $ORIGIN/../lib. Refused, naming the
// sticky folder.
TEST_F(ManagedProcess, RefusesAProgramWhoseFolderLiesInASharedStickyFolder) {
  if (service().is_windows()) GTEST_SKIP() << "the Windows build decides over security descriptors";
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root (setpriv)";
  // The other account must reach the shared folder, and no other account change what lies above
  // it: a folder of the test's own below /run (root's, 0755), since the test trees may lie in a
  // home folder that other accounts cannot enter.
  std::string base = "/run/quorvel-e2e-sticky-XXXXXX";
  ASSERT_NE(::mkdtemp(base.data()), nullptr) << std::strerror(errno);
  struct Removed {
    std::string path;
    ~Removed() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } removed{base};
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0) << std::strerror(errno);
  const std::string shared = make_folder(base + "/shared", 01777);
  const std::string program = copy_sample(make_folder(shared + "/bin", 0755));
  const CommandResult planted = as_another_account("mkdir '" + shared + "/lib' && echo PLANTED > '" + shared +
                                                   "/lib/plugin'");
  ASSERT_EQ(planted.status, 0) << planted.err;
  EXPECT_EQ(start(program, "beside:../lib/plugin"), location_refusal(shared, "other accounts can write it"));
  EXPECT_TRUE(wait_for_processes(0));
  EXPECT_EQ(logs().find("PLANTED"), std::string::npos);
}

// A device or a FIFO is refused without being opened: opening a device can act (a watchdog arms,
// a serial line resets, a tape rewinds), and opening a FIFO wakes its writer. The test's own
// FIFO and its own node of the null device (/dev/null's numbers, which other programs on the
// machine do not open) are watched with inotify, as /dev/null itself cannot be.
TEST_F(ManagedProcess, RefusesDevicesAndFifosWithoutOpeningThem) {
  if (service().is_windows()) GTEST_SKIP() << "device nodes and FIFOs are Linux's here";
  const std::string folder = make_folder(protected_dir() + "/special", 0755);
  std::vector<std::string> names = {"fifo"};
  ASSERT_EQ(::mkfifo((folder + "/fifo").c_str(), 0644), 0);
  if (::mknod((folder + "/null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) names.push_back("null");
  OpenWatch watch(folder);
  ASSERT_TRUE(watch.ok());
  for (const std::string& name : names) {
    // The control: an open, as the service made before, is seen.
    const int fd = ::open((folder + "/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
    ::close(fd);
    EXPECT_FALSE(watch.opened().empty()) << "the watch saw no open of " << name;
    for (const Protocol p : {Protocol::http1, Protocol::http2}) {
      EXPECT_EQ(start(folder + "/" + name, "x", p), refusal("")) << name << " over " << protocol_name(p);
      EXPECT_EQ(watch.opened(), std::vector<std::string>{}) << name << " was opened";
    }
  }
  EXPECT_EQ(start("/dev/null", "x"), refusal(""));
  if (names.size() == 1) GTEST_SKIP() << "no device node can be made here: only the FIFO was watched";
}

// A refusal shows the digest of a file that differs only when every account may read the file:
// otherwise it would tell a client about content it may not read.
TEST_F(ManagedProcess, ShowsTheDigestOnlyOfFilesEveryAccountMayRead) {
  const std::string path = make_file("private.bin", "a secret");
  const std::pair<mode_t, std::string> cases[] = {
      {0600, ""},
      {0640, ""},
      {0644, sha256sum(path)},
      {0604, sha256sum(path)},
  };
  for (const auto& [mode, digest] : cases) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(start(service().service_path(path), ""), refusal(digest)) << std::oct << mode;
  }
  if (service().is_windows()) return;  // traverse checking is bypassed for every account there
  // Reading takes reaching: a file of mode 0644 in a folder that another account (uid 65533, not
  // the reader's) keeps to itself (0700) is no file every account may read, however far up that
  // folder lies.
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another account need root (to give them away)";
  struct Folder {
    mode_t mode;
    bool shown;
  };
  for (const Folder f : {Folder{0700, false}, Folder{0750, false}, Folder{0711, true}}) {
    const std::string owned = make_folder(scratch_dir() + "/reach-" + std::to_string(f.mode), f.mode, 65533);
    const std::string inner = make_folder(owned + "/inner", 0755);
    const std::string secret = inner + "/secret";
    std::ofstream(secret) << "a secret of " << f.mode;
    ASSERT_EQ(::chmod(secret.c_str(), 0644), 0);
    // What the second account can do: read it only where the folder lets others through.
    EXPECT_EQ(as_another_account("cat '" + secret + "' >/dev/null").status == 0, f.shown) << std::oct << f.mode;
    EXPECT_EQ(start(secret, ""), refusal(f.shown ? sha256sum(secret) : "")) << "below a folder of mode " << std::oct
                                                                           << f.mode;
  }
}

// Overlayfs is as local as its layers are: a FUSE daemon below one could answer the hash with
// one content and the exec with another.
TEST_F(ManagedProcess, RefusesTheAllowedProgramOnAnOverlayOverAUserSpaceFileSystem) {
  if (service().is_windows()) GTEST_SKIP() << "overlays are Linux mounts";
  const std::string base = make_folder(protected_dir() + "/overlay", 0755);
  for (const char* name : {"source", "fuse", "upper", "work", "merged", "local-upper", "local-work", "local-merged"}) {
    make_folder(base + "/" + name, 0755);
  }
  copy_sample(base + "/source");
  const auto overlay = [&](const std::string& lower, const std::string& prefix) {
    return run_command({"mount", "-t", "overlay", "overlay", "-o",
                        "lowerdir=" + lower + ",upperdir=" + base + "/" + prefix + "upper,workdir=" + base + "/" +
                            prefix + "work",
                        base + "/" + prefix + "merged"});
  };
  // Taken away in the reverse order: the overlays before the FUSE mount under one of them.
  MountedHere local_overlay, fuse_mount, fuse_overlay;
  const CommandResult local = overlay(base + "/source", "local-");
  if (local.status != 0) GTEST_SKIP() << "no overlay can be mounted here: " << local.err;
  local_overlay.path = base + "/local-merged";
  const CommandResult fuse = run_command({"bindfs", base + "/source", base + "/fuse"});
  if (fuse.status != 0) GTEST_SKIP() << "no FUSE mount can be made here: " << fuse.err;
  fuse_mount.path = base + "/fuse";
  const CommandResult over_fuse = overlay(base + "/fuse", "");
  EXPECT_EQ(over_fuse.status, 0) << over_fuse.err;
  if (over_fuse.status == 0) fuse_overlay.path = base + "/merged";

  if (over_fuse.status == 0) {
    EXPECT_EQ(start(base + "/merged/quorvel-helper-sample", "lines:1"), refusal(""));
    EXPECT_TRUE(wait_for_processes(0));
  }
  // The same overlay over a local folder is local.
  EXPECT_EQ(start(base + "/local-merged/quorvel-helper-sample", "lines:1"), "");
  EXPECT_TRUE(wait_for_processes(1));
}

// A mount namespace of another process (one any user can make in a user namespace of their own)
// holds whatever its maker mounted; its files are reached through /proc/PID/root.
TEST_F(ManagedProcess, RefusesTheAllowedProgramOnAMountOfAnotherNamespace) {
  if (service().is_windows()) GTEST_SKIP() << "mount namespaces are Linux's";
  const std::string folder = make_folder(scratch_dir() + "/namespace", 0755);
  std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private"};
  if (::geteuid() != 0) argv.insert(argv.begin() + 1, "--map-root-user");
  const std::string script = "mount -t tmpfs -o mode=0755 tmpfs '" + folder + "' && cp '" + service().sample_program() +
                             "' '" + folder + "/' && exec sleep 60";
  argv.insert(argv.end(), {"sh", "-c", script});
  const int holder = spawn_process(argv, scratch_dir() + "/namespace.log");
  ASSERT_GT(holder, 0);
  const std::string program = "/proc/" + std::to_string(holder) + "/root" + folder + "/quorvel-helper-sample";
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    ready = ::access(program.c_str(), X_OK) == 0;
    if (!ready) std::this_thread::sleep_for(50ms);
  }
  if (ready) {
    EXPECT_EQ(start(program, "lines:1"), refusal(""));
    EXPECT_TRUE(wait_for_processes(0));
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  if (!ready) GTEST_SKIP() << "no mount namespace can be made here";
}

}  // namespace
}  // namespace qh::e2e
