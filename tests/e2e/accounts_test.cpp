// One account cannot use up what the others need: another local account (uid 65534, through
// setpriv, as a hostile user would be) fills the service's global limits, and root is still
// served. Linux, as root (the second account must be a real one).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"

namespace qh::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kOtherAccount = 65534;

bool can_run_other_account() { return !service().is_windows() && ::geteuid() == 0; }

// hostile-client (tests/tools), built beside this program (the tree under test may be another).
std::string hostile_client() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "hostile-client").string();
}

// hostile-client as the other account.
CommandResult as_other_account(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = {hostile_client(), std::to_string(port())};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(as_other_account_argv(argv), timeout);
}

// The process's CPU time so far, in clock ticks (user and system).
long long cpu_ticks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  long long user = 0, system = 0;
  fields >> user >> system;
  return user + system;
}

// Whether a library whose name holds `name` is mapped into the process.
bool maps_hold(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

int sockets_held(int pid) {
  const CommandResult r = run_command({"sh", "-c", "ls -l /proc/" + std::to_string(pid) + "/fd | grep -c socket:"});
  return std::atoi(r.out.c_str());
}

template <class F>
std::pair<HttpReply, std::chrono::milliseconds> timed(F&& request) {
  const auto t0 = Clock::now();
  HttpReply reply = request();
  return {reply, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0)};
}


// A sparse file of the other account's, in a folder of its own: hours of hashing.
struct SparseFile {
  SparseFile() {
    char tmpl[] = "/tmp/quorvel-sparse-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    path = dir + "/huge.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // 16 TiB where the file system allows it (ext4 stops one block short), else 1 TiB.
    made = ::ftruncate(fd, off_t{16} << 40) == 0 || ::ftruncate(fd, off_t{1} << 40) == 0;
    ::close(fd);
    made = made && ::chown(dir.c_str(), kOtherAccount, kOtherAccount) == 0 &&
           ::chown(path.c_str(), kOtherAccount, kOtherAccount) == 0;
  }
  ~SparseFile() {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
  std::string dir, path;
  bool made = false;
};

// The preface, SETTINGS, and a start of `path` on stream 1: its header block in HPACK without the
// dynamic table (:method POST static 3, :scheme http static 6, :path and :authority literals with
// indexed names 4 and 1, content-type a literal with indexed name 31).
std::string h2_start(const std::string& path) {
  const std::string body = start_body(path, "");
  std::string block = "\x83\x86";
  block += '\x04';
  block += static_cast<char>(6);
  block += "/start";
  block += '\x01';
  block += static_cast<char>(9);
  block += "127.0.0.1";
  block += "\x0f\x10";
  block += static_cast<char>(16);
  block += "application/json";
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2_frame(0x4, 0, 0, "") +
         h2_frame(0x1, 0x4 /* END_HEADERS */, 1, block) + h2_frame(0x0, 0x1 /* END_STREAM */, 1, body);
}

bool send_bytes(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string busy_prefix() { return "The service is already verifying as many files as it may at once ("; }

// More sparse-file starts than the other account's share (and than the global bound) leave root's
// start of the allowed program launched and ping and stop answered while their clients wait; each
// of them is answered at the client timeout (refused as a file that could not be read) or at once
// (busy), and once they are answered no thread hashes on.
TEST(Accounts, AnotherAccountsSparseFileStartsLeaveRootServedAndEndAtTheClientTimeout) {
  if (!can_run_other_account()) GTEST_SKIP() << "needs root on Linux, for a real second account";
  const int pid = service().pid();
  ASSERT_GT(pid, 0);
  // The other account's own sparse file, as it could make one in /tmp (removed however the test
  // ends).
  const SparseFile sparse_file;
  ASSERT_TRUE(sparse_file.made);
  const std::string& sparse = sparse_file.path;

  // The same three requests before the attack, on this machine as loaded as it is now: a machine
  // busy with other work slows them too, and the bounds below allow for that.
  const auto [start0, start_base] =
      timed([&] { return post_json(Protocol::http1, "/start", start_body(service().sample_program(), "")); });
  ASSERT_EQ(start0.body, "");
  const auto ping_base = timed([] { return get(Protocol::http1, "/ping"); }).second;
  const auto stop_base = timed([] { return post(Protocol::http2, "/stop"); }).second;
  // The targets are 2 s for the start and 1 s for ping and stop, met when nothing else loads the
  // machine (0.2-0.6 s, 20-45 ms and 14-68 ms here) and with the service and this test pinned to 2
  // processors beside 3 busy loops on them (0.1-0.75 s, 15-112 ms, 23-99 ms; under
  // ThreadSanitizer once in five 4.6 s and 0.5 s for the start and ping). They are printed as
  // figures; what is asserted is that root's start is launched (before the shares it was refused
  // as busy, and under such load, before the reads alone were lowered, it was refused at the
  // client timeout) and that each is answered within three times the client timeout, or three
  // times what it took before the attack if that is longer.
  const auto start_bound = std::max<std::chrono::milliseconds>(3 * client_timeout(), 3 * start_base);
  const auto quick_bound = std::max<std::chrono::milliseconds>(3 * client_timeout(), 3 * std::max(ping_base, stop_base));

  const long threads_before = status_number(pid, "Threads:");
  // Past the global bound of verifications (half of at most 1,024 connections), so past the
  // account's share too.
  const int starts = 520;
  const auto timeout = client_timeout();
  auto attack = std::async(std::launch::async, [&] {
    return as_other_account({"starts", std::to_string(starts), sparse, std::to_string(4 * timeout.count() + 10)},
                            std::chrono::seconds(4 * timeout.count() + 30));
  });
  // Until the other account's verifications are under way (each a thread of its own).
  const auto until = Clock::now() + 20s;
  while (status_number(pid, "Threads:") < threads_before + 100 && Clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_GE(status_number(pid, "Threads:"), threads_before + 100) << "the other account's starts did not begin";

  const auto [started, start_took] =
      timed([&] { return post_json(Protocol::http1, "/start", start_body(service().sample_program(), "")); });
  EXPECT_EQ(started.body, "") << "root's start of the allowed program was not launched";
  EXPECT_LT(start_took, start_bound) << "root's start took " << start_took.count() << " ms";
  const auto [pinged, ping_took] = timed([] { return get(Protocol::http1, "/ping"); });
  EXPECT_EQ(pinged.status, 200);
  EXPECT_LT(ping_took, quick_bound) << "ping took " << ping_took.count() << " ms";
  const auto [stopped, stop_took] = timed([] { return post(Protocol::http2, "/stop"); });
  EXPECT_EQ(stopped.status, 200);
  EXPECT_LT(stop_took, quick_bound) << "stop took " << stop_took.count() << " ms";

  const CommandResult result = attack.get();
  ASSERT_EQ(result.status, 0) << result.err;
  int refused = 0, busy = 0;
  long long latest = 0;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line.starts_with("reply ")) << "a start of the other account got no reply: " << line;
    std::istringstream fields(line.substr(6));
    long long ms = 0;
    fields >> ms;
    std::string body;
    std::getline(fields, body);
    body.erase(0, 1);
    latest = std::max(latest, ms);
    if (body == refusal("")) {
      ++refused;
    } else if (body.starts_with(busy_prefix())) {
      ++busy;
    } else {
      ADD_FAILURE() << "unexpected reply: " << body;
    }
  }
  EXPECT_EQ(refused + busy, starts);
  EXPECT_GT(refused, 0);
  EXPECT_GT(busy, 0) << "no start past the account's share was refused";
  // Each is answered once the client timeout has passed and its thread has looked at its request
  // again (at its next read, on a loaded machine at its lowered priority): 5.5-9.2 s here with a
  // 5 s timeout (13 s under ThreadSanitizer and load), where its file would take hours; asserted:
  // within three times the timeout.
  EXPECT_LE(latest, (3 * timeout).count() * 1000) << "a sparse-file start was answered only after " << latest << " ms";

  // Nothing hashes on: the verification threads are gone and the service idles.
  const auto settle = Clock::now() + 10s;
  while (status_number(pid, "Threads:") > threads_before && Clock::now() < settle) std::this_thread::sleep_for(100ms);
  EXPECT_LE(status_number(pid, "Threads:"), threads_before) << "threads are left after every start was answered";
  const long long ticks = cpu_ticks(pid);
  std::this_thread::sleep_for(1s);
  const long long busy_ticks = cpu_ticks(pid) - ticks;
  EXPECT_LE(busy_ticks, ::sysconf(_SC_CLK_TCK) / 10) << "the service still burns CPU: " << busy_ticks << " ticks in 1 s";
  std::cout << "[ figures  ] " << refused << " sparse starts refused, " << busy << " busy, the last answered after "
            << latest << " ms; root's start " << start_took.count() << " ms, ping " << ping_took.count()
            << " ms, stop " << stop_took.count() << " ms (before the attack: " << start_base.count() << ", "
            << ping_base.count() << ", " << stop_base.count() << " ms); threads " << threads_before << " before and "
            << status_number(pid, "Threads:") << " after\n";
}

// A verification stops as soon as its client has gone, long before the client timeout: an HTTP/1
// client that closes its connection, an HTTP/2 client that resets its stream or closes its
// connection. Its thread ends, and nothing hashes on.
TEST(Accounts, AVerificationEndsWhenItsClientHasGone) {
  if (!can_run_other_account()) GTEST_SKIP() << "needs root on Linux, for a sparse file of another account's";
  const int pid = service().pid();
  const SparseFile sparse;
  ASSERT_TRUE(sparse.made);
  const std::string h1 = "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(start_body(sparse.path, "").size()) + "\r\n\r\n" + start_body(sparse.path, "");
  struct Case {
    const char* what;
    std::string request;
    std::string goodbye;  // sent before closing; empty: just close
  };
  const Case cases[] = {
      {"HTTP/1.1, connection closed", h1, ""},
      {"HTTP/2, connection closed", h2_start(sparse.path), ""},
      {"HTTP/2, stream reset and connection kept", h2_start(sparse.path),
       h2_frame(0x3, 0, 1, std::string("\x00\x00\x00\x08", 4))},  // RST_STREAM CANCEL
  };
  for (const Case& c : cases) {
    const long threads_before = status_number(pid, "Threads:");
    const int fd = open_connection();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_bytes(fd, c.request)) << c.what;
    const auto until = Clock::now() + 10s;
    while (status_number(pid, "Threads:") <= threads_before && Clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_GT(status_number(pid, "Threads:"), threads_before) << c.what << ": the verification did not begin";
    const auto gone = Clock::now();
    if (c.goodbye.empty()) {
      ::close(fd);
    } else {
      ASSERT_TRUE(send_bytes(fd, c.goodbye)) << c.what;
    }
    // Well before the client timeout, which would end it too.
    const auto settle = gone + client_timeout() / 2;
    while (status_number(pid, "Threads:") > threads_before && Clock::now() < settle) std::this_thread::sleep_for(20ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - gone);
    EXPECT_LE(status_number(pid, "Threads:"), threads_before)
        << c.what << ": the verification still runs " << took.count() << " ms after its client went";
    std::cout << "[ figures  ] " << c.what << ": the verification ended " << took.count() << " ms after\n";
    if (!c.goodbye.empty()) ::close(fd);
  }
}

// The other account fills the connection bound with HTTP/2 connections that each hold a ping
// reply at window 0 and send a new one every second: every connection is busy, none idle, and a
// root newcomer is still answered within the client timeout.
TEST(Accounts, AnotherAccountsHeldRepliesAtTheConnectionBoundDoNotKeepRootOut) {
  if (!can_run_other_account()) GTEST_SKIP() << "needs root on Linux, for a real second account";
  const int pid = service().pid();
  const auto timeout = client_timeout();
  const int seconds = static_cast<int>(3 * timeout.count() + 10);
  auto attack = std::async(std::launch::async, [&] {
    return as_other_account({"h2hold", "1100", std::to_string(seconds), "/ping", "1000"},
                            std::chrono::seconds(seconds + 60));
  });
  // Until the service holds about as many connections as its bound allows.
  const auto until = Clock::now() + std::chrono::seconds(seconds - 2 * timeout.count());
  while (sockets_held(pid) < 1000 && Clock::now() < until) std::this_thread::sleep_for(200ms);
  const int held = sockets_held(pid);
  ASSERT_GE(held, 1000) << "the other account did not reach the bound";
  std::this_thread::sleep_for(timeout / 2);  // the held replies are all waiting now
  const auto [pinged, took] = timed([] { return get(Protocol::http1, "/ping"); });
  EXPECT_EQ(pinged.status, 200);
  EXPECT_LT(took, timeout) << "root's ping at the bound took " << took.count() << " ms";
  const auto [pinged2, took2] = timed([] { return get(Protocol::http2, "/ping"); });
  EXPECT_EQ(pinged2.status, 200);
  EXPECT_LT(took2, timeout) << "root's HTTP/2 ping at the bound took " << took2.count() << " ms";
  const CommandResult result = attack.get();
  EXPECT_EQ(result.status, 0) << result.err;
  std::cout << "[ figures  ] " << held << " sockets held by the service; root's ping answered in " << took.count()
            << " ms (HTTP/1.1) and " << took2.count() << " ms (HTTP/2); the other account: " << result.out;
}

// A full ring of 64 KiB lines that changes every 10 ms, asked for again and again on HTTP/2
// streams the other account never reads: the renderings kept stay within a few of the ring's.
TEST(Accounts, HeldLogRepliesOfAChangingRingStayWithinAFewRenderings) {
  if (!can_run_other_account()) GTEST_SKIP() << "needs root on Linux, for a real second account";
  // ThreadSanitizer keeps shadow memory for every block the service allocates, and a changing ring
  // allocates a new 6.4 MiB rendering every few milliseconds: its resident memory shows that.
  if (maps_hold(service().pid(), "libtsan")) GTEST_SKIP() << "resident memory under ThreadSanitizer follows its shadow";
  // AddressSanitizer's quarantine keeps up to 256 MiB of freed blocks resident, and a changing
  // ring frees a rendering every few milliseconds: resident memory would show the allocator, not
  // what is held. The service is started again here without the quarantine.
  service().stop();
  const char* old = std::getenv("ASAN_OPTIONS");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("ASAN_OPTIONS", (saved.empty() ? std::string() : saved + ":").append("quarantine_size_mb=0").c_str(), 1);
  service().start();
  if (old != nullptr) {
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  const int pid = service().pid();
  ASSERT_EQ(post_json(Protocol::http1, "/start", start_body(service().sample_program(), "churn:65536:10")).body, "");
  std::this_thread::sleep_for(2s);  // the ring fills (100 lines in 1 s) and keeps changing
  get(Protocol::http1, "/logs");
  const std::size_t before = resident_kib(pid);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max<std::size_t>(peak, resident_kib(pid));
      std::this_thread::sleep_for(20ms);
    }
  });
  const CommandResult result = as_other_account({"h2hold", "4", "4", "/logs", "10"}, 60s);
  done = true;
  sampler.join();
  const std::size_t after = resident_kib(pid);
  EXPECT_EQ(result.status, 0) << result.err;
  post(Protocol::http1, "/stop");
  // Four renderings of 6.4 MiB are held at most, beside the ring and its current rendering; 512 MiB
  // were before. The bound leaves room for the allocator's and sanitizers' own.
  const std::size_t growth_mib = (peak - before) / 1024;
  EXPECT_LT(growth_mib, 128u) << "resident memory grew by " << growth_mib << " MiB";
  std::cout << "[ figures  ] VmRSS " << before / 1024 << " MiB before, peak " << peak / 1024 << " MiB, "
            << after / 1024 << " MiB after: " << growth_mib << " MiB growth\n";
}

}  // namespace
}  // namespace qh::e2e
