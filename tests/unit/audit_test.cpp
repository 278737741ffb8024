// The audit records: their texts and fields, the per-account bound, and the writer's promise never
// to hold a request nor to drop a record without counting it.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#endif

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "managed/audit_log.hpp"
#include "os/system_log.hpp"
#include "protocol/audit.hpp"

namespace qh {
namespace {

using managed::AuditBound;
using managed::AuditLog;
using protocol::AuditRecord;
using protocol::AuditVerdict;
using protocol::FixedCaller;
using protocol::RefusalRule;
using namespace std::chrono_literals;

#ifdef _WIN32
constexpr std::string_view kRootId = "S-1-5-18";
constexpr std::string_view kRootIdText = "S-1-5-18";
constexpr std::string_view kNobodyIdText = "65534";
#else
constexpr std::string_view kRootId = "0";
constexpr std::string_view kRootIdText = "uid 0";
constexpr std::string_view kNobodyIdText = "uid 65534";
#endif

std::shared_ptr<const protocol::Caller> caller(std::string_view name, std::string_view id,
                                               std::optional<std::uint32_t> pid = std::nullopt) {
  return std::make_shared<const FixedCaller>(CallerIdentity{std::string(id), std::string(name), pid});
}

AuditRecord record(AuditVerdict verdict, RefusalRule rule = RefusalRule::none) {
  AuditRecord r;
  r.verdict = verdict;
  r.rule = rule;
  r.origin.connection_caller = caller("root", kRootId, 4242);
  r.origin.protocol = "HTTP/2";
  r.path = "/opt/v/../v/prog";
  r.checked_path = "/opt/v/prog";
  return r;
}

std::string fields_text(const AuditRecord& r) {
  std::string text;
  for (const auto& [name, value] : protocol::audit_fields(r)) {
    text.append(name).append("=").append(value).append("\n");
  }
  return text;
}

std::string field(const AuditRecord& r, std::string_view name) {
  for (const auto& [n, value] : protocol::audit_fields(r)) {
    if (n == name) return value;
  }
  return "(none)";
}

TEST(AuditRecord, EachKindReadsAsTheTableSays) {
  const std::string who = "Start by root (" + std::string(kRootIdText) + ", process 4242) over HTTP/2";
  const std::string stopper = "Stop by root (" + std::string(kRootIdText) + ", process 4242) over HTTP/2";
  struct Case {
    AuditRecord record;
    std::string message;
    std::string verdict, rule, priority;
  };
  AuditRecord launched = record(AuditVerdict::launched);
  launched.pid = 77;
  AuditRecord replaced = record(AuditVerdict::replaced);
  replaced.ended_pid = 76;
  replaced.checked_path.clear();
  AuditRecord stopped = record(AuditVerdict::stopped);
  stopped.ended_pid = 77;
  stopped.path.clear();
  stopped.checked_path.clear();
  AuditRecord stopped_nothing = stopped;
  stopped_nothing.ended_pid.reset();
  AuditRecord stopped_not_ended = stopped;
  stopped_not_ended.error = "The program has not ended yet; the stop can be tried again.";
  AuditRecord failed = record(AuditVerdict::failed);
  failed.error = "Permission denied (os error 13)";
  AuditRecord location = record(AuditVerdict::refused, RefusalRule::location);
  location.object = "/opt/v";
  location.problem = "other accounts can write it";
  AuditRecord kind = record(AuditVerdict::refused, RefusalRule::path_kind);
  kind.checked_path.clear();
  kind.error = "Remote I/O error (os error 121)";
  AuditRecord unreadable = record(AuditVerdict::refused, RefusalRule::unreadable);
  unreadable.checked_path.clear();
  unreadable.error = "No such file or directory (os error 2)";
  AuditRecord busy = record(AuditVerdict::refused, RefusalRule::busy);
  busy.checked_path.clear();
  // The text its client got, naming the account's share.
  busy.error = "The service is already verifying as many files as it may at once (256), some of them on file "
               "systems that do not answer: send this start again once one of those has been answered.";
  AuditRecord unknown;
  unknown.verdict = AuditVerdict::stopped;
  unknown.origin.connection_caller = nullptr;  // the unknown account
  unknown.origin.protocol = "HTTP/1.0";
  AuditRecord suppressed;
  suppressed.verdict = AuditVerdict::suppressed;
  suppressed.suppressed = 12;
  suppressed.suppressed_verdict = AuditVerdict::refused;
  suppressed.origin.connection_caller = caller("nobody", "65534");
  AuditRecord lost;
  lost.verdict = AuditVerdict::lost;
  lost.suppressed = 3;

  const Case cases[] = {
      {launched, who + ": launched /opt/v/../v/prog (checked: /opt/v/prog) as process 77.", "launched", "(none)", "5"},
      {replaced, who + ": ended the managed process 76 to launch /opt/v/../v/prog in its place.", "replaced",
       "(none)", "5"},
      {stopped, stopper + ": ended the managed process 77.", "stopped", "(none)", "5"},
      {stopped_nothing, stopper + ": no managed process was running.", "stopped", "(none)", "5"},
      {stopped_not_ended, stopper + ": the managed process 77 has not ended yet.", "stopped", "(none)", "3"},
      {failed, who + ": the launch of /opt/v/../v/prog (checked: /opt/v/prog) failed: Permission denied (os error 13)",
       "failed", "(none)", "3"},
      {record(AuditVerdict::refused, RefusalRule::digest),
       who + " refused: /opt/v/../v/prog (checked: /opt/v/prog) does not have the allowed digest.", "refused", "digest",
       "4"},
      {location,
       who + " refused: /opt/v/../v/prog (checked: /opt/v/prog) is where another account could change it: /opt/v: "
             "other accounts can write it.",
       "refused", "location", "4"},
      {kind, who + " refused: /opt/v/../v/prog names what the service never opens: Remote I/O error (os error 121)",
       "refused", "path-kind", "4"},
      {unreadable, who + " refused: /opt/v/../v/prog could not be opened or read: No such file or directory (os error 2)",
       "refused", "unreadable", "4"},
      {busy,
       who + " refused: /opt/v/../v/prog was not verified: The service is already verifying as many files as it may "
             "at once (256), some of them on file systems that do not answer: send this start again once one of "
             "those has been answered.",
       "refused", "busy", "4"},
      {unknown, "Stop by unknown (id unknown, process unknown) over HTTP/1.0: no managed process was running.", "stopped",
       "(none)", "5"},
      {suppressed, "12 similar records suppressed: refused starts by nobody (" + std::string(kNobodyIdText) + ").",
       "suppressed", "(none)", "4"},
      {lost, "3 records could not be written to this log before this one.", "lost", "(none)", "4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(protocol::audit_message(c.record), c.message);
    EXPECT_EQ(field(c.record, "MESSAGE"), c.message);
    EXPECT_EQ(field(c.record, "QH_VERDICT"), c.verdict) << c.message;
    EXPECT_EQ(field(c.record, "QH_RULE"), c.rule) << c.message;
    EXPECT_EQ(field(c.record, "PRIORITY"), c.priority) << c.message;
  }
}

TEST(AuditRecord, FieldsNameTheCallerThePathsAndTheProcess) {
  AuditRecord launched = record(AuditVerdict::launched);
  launched.pid = 77;
  EXPECT_EQ(fields_text(launched),
            "MESSAGE=" + protocol::audit_message(launched) +
                "\nPRIORITY=5\nSYSLOG_IDENTIFIER=quorvel-helper\nQH_REQUEST=start\nQH_VERDICT=launched\n"
                "QH_ACCOUNT=root\nQH_ACCOUNT_ID=" +
                std::string(kRootId) +
                "\nQH_CALLER_PID=4242\nQH_PROTOCOL=HTTP/2\nQH_PATH=/opt/v/../v/prog\nQH_CHECKED_PATH=/opt/v/prog\n"
                "QH_PID=77\n");
  AuditRecord location = record(AuditVerdict::refused, RefusalRule::location);
  location.object = "/opt/v";
  location.problem = "other accounts can write it";
  EXPECT_EQ(field(location, "QH_OBJECT"), "/opt/v");
  EXPECT_EQ(field(location, "QH_PROBLEM"), "other accounts can write it");
  // A busy refusal's field holds the text its client got, which names the limit it met.
  AuditRecord busy = record(AuditVerdict::refused, RefusalRule::busy);
  busy.error = "The service is already verifying as many files as it may at once (256), some of them on file "
               "systems that do not answer: send this start again once one of those has been answered.";
  EXPECT_EQ(field(busy, "QH_ERROR"), busy.error);
  AuditRecord stopped = record(AuditVerdict::stopped);
  stopped.ended_pid = 9;
  EXPECT_EQ(field(stopped, "QH_REQUEST"), "stop");
  EXPECT_EQ(field(stopped, "QH_ENDED_PID"), "9");
  EXPECT_EQ(field(stopped, "QH_PID"), "(none)");
}

TEST(AuditRecord, AClientsTextStaysOneLineAndBounded) {
  EXPECT_EQ(protocol::audit_text("a\nb\r\x1b[31m\x7f"), "a\\x0ab\\x0d\\x1b[31m\\x7f");
  EXPECT_EQ(protocol::audit_text("C:\\Program Files\\v\\p.exe"), "C:\\Program Files\\v\\p.exe");
  AuditRecord injected = record(AuditVerdict::refused, RefusalRule::digest);
  injected.path = "/tmp/x\nStart by root (uid 0, process 1) over HTTP/1.1: launched /opt/p";
  const std::string message = protocol::audit_message(injected);
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  // The field keeps the exact text: the journal holds any bytes.
  EXPECT_EQ(field(injected, "QH_PATH"), injected.path);

  // Cut at a character boundary: "é" is two bytes, and the mark three.
  std::string long_path;
  while (long_path.size() < 2 * protocol::kAuditTextLimit) long_path += "\xC3\xA9";
  const std::string shown = protocol::audit_text(long_path);
  EXPECT_LE(shown.size(), protocol::kAuditTextLimit);
  EXPECT_GE(shown.size(), protocol::kAuditTextLimit - 4);
  EXPECT_TRUE(shown.ends_with("\xC3\xA9\xE2\x80\xA6")) << shown.substr(shown.size() - 8);
  AuditRecord huge = record(AuditVerdict::refused);
  huge.path = long_path;
  EXPECT_LE(field(huge, "QH_PATH").size(), protocol::kAuditTextLimit);
}

TEST(AuditRecord, TemplatesAreFilledAsFormatMessageFillsThem) {
  std::vector<std::string> inserts;
  for (int i = 1; i <= 13; ++i) inserts.push_back("<" + std::to_string(i) + ">");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"%1 and %12.", "<1> and <12>."},
      {"%10%11", "<10><11>"},
      {"100% sure, %", "100% sure, %"},
      {"%13 %2", "<13> <2>"},
      {"%1%2 %", "<1><2> %"},
  };
  for (const auto& [text, filled] : cases) EXPECT_EQ(protocol::fill_audit_template(text, inserts), filled) << text;
  // An insert that itself holds "%1" is not filled again.
  inserts[0] = "%2";
  EXPECT_EQ(protocol::fill_audit_template("%1", inserts), "%2");
}

// The bound, as a table of records at given times: burst 3, one more each 5 s, per account and verdict.
TEST(AuditBound, AFloodIsHeldBackPerAccountAndCountedOnce) {
  AuditBound bound(AuditBound::Limits{3, 5s, 8});
  const auto t0 = AuditBound::Clock::time_point{} + 1000s;
  auto by = [](std::string name, std::string id, AuditVerdict verdict) {
    AuditRecord r;
    r.verdict = verdict;
    r.origin.connection_caller = caller(name, id);
    return r;
  };
  struct Step {
    std::chrono::seconds at;
    std::string account;
    AuditVerdict verdict;
    std::vector<std::string> written;  // "record", or "suppressed N"
  };
  const Step steps[] = {
      {0s, "nobody", AuditVerdict::refused, {"record"}},
      {0s, "nobody", AuditVerdict::refused, {"record"}},
      {0s, "nobody", AuditVerdict::refused, {"record"}},
      {0s, "nobody", AuditVerdict::refused, {}},
      {1s, "nobody", AuditVerdict::refused, {}},
      {2s, "root", AuditVerdict::refused, {"record"}},   // another account is not held back
      {2s, "nobody", AuditVerdict::stopped, {"record"}},  // nor another verdict of the same one
      {4s, "nobody", AuditVerdict::refused, {}},
      {5s, "nobody", AuditVerdict::refused, {"suppressed 3", "record"}},  // one refilled: the count first
      {6s, "nobody", AuditVerdict::refused, {}},
  };
  for (const Step& s : steps) {
    const std::string id = s.account == "root" ? "0" : "65534";
    std::vector<std::string> written;
    for (const AuditRecord& r : bound.admit(by(s.account, id, s.verdict), t0 + s.at)) {
      if (r.verdict == AuditVerdict::suppressed) {
        written.push_back("suppressed " + std::to_string(r.suppressed));
        EXPECT_EQ(r.origin.caller().identity().name, s.account);
        EXPECT_EQ(r.suppressed_verdict, s.verdict);
      } else {
        written.push_back("record");
      }
    }
    EXPECT_EQ(written, s.written) << s.account << " at " << s.at.count() << " s";
  }
  // One held back at 6 s: its summary comes due at 10 s without any new record.
  ASSERT_TRUE(bound.next_due());
  EXPECT_EQ(*bound.next_due(), t0 + 10s);
  EXPECT_TRUE(bound.due(t0 + 9s).empty());
  const std::vector<AuditRecord> due = bound.due(t0 + 10s);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].suppressed, 1u);
  EXPECT_EQ(protocol::audit_message(due[0]),
            "1 similar records suppressed: refused starts by nobody (" + std::string(kNobodyIdText) + ").");
  EXPECT_FALSE(bound.next_due());

  // Whatever a flood sends, what is written stays within the burst plus one per refill (and one
  // count with each).
  AuditBound flood(AuditBound::Limits{3, 5s, 8});
  std::size_t written = 0;
  for (int i = 0; i < 100000; ++i) {
    written += flood.admit(by("nobody", "65534", AuditVerdict::refused), t0 + std::chrono::milliseconds(i)).size();
  }
  // Within 100 s: 3 at once, then a refill at each 5 s up to 95 s, each with its count.
  EXPECT_EQ(written, 3u + 2u * 19u);
}

TEST(AuditBound, AccountsPastTheTableShareOneCount) {
  AuditBound bound(AuditBound::Limits{1, 5s, 2});
  const auto t0 = AuditBound::Clock::time_point{} + 1000s;
  auto by = [](int uid) {
    AuditRecord r;
    r.verdict = AuditVerdict::refused;
    r.origin.connection_caller = caller("user" + std::to_string(uid), std::to_string(uid));
    return r;
  };
  EXPECT_EQ(bound.admit(by(1), t0).size(), 1u);
  EXPECT_EQ(bound.admit(by(1), t0).size(), 0u);  // user1 now holds one back: it stays followed
  EXPECT_EQ(bound.admit(by(2), t0).size(), 1u);
  EXPECT_EQ(bound.admit(by(2), t0).size(), 0u);
  // Both places hold counts: the third account shares the last place.
  EXPECT_EQ(bound.admit(by(3), t0).size(), 1u);
  EXPECT_EQ(bound.admit(by(4), t0).size(), 0u);
  EXPECT_LE(bound.followed(), 3u);
  const std::vector<AuditRecord> due = bound.due(t0 + 5s);
  std::map<std::string, std::uint64_t> counts;
  for (const AuditRecord& r : due) counts[r.origin.caller().identity().name] = r.suppressed;
  EXPECT_EQ(counts, (std::map<std::string, std::uint64_t>{{"user1", 1}, {"user2", 1}, {"several accounts", 1}}));
  // Accounts that hold nothing back and have their whole burst again give their places up.
  EXPECT_EQ(bound.admit(by(5), t0 + 100s).size(), 1u);
  EXPECT_LE(bound.followed(), 3u);
}

// A log that fails: each record is skipped and counted, the first failure told once, and the count
// written as a record of its own once the log takes one again.
TEST(AuditLog, ALogThatFailsIsToldOnceAndItsLossCounted) {
  std::mutex mutex;
  std::vector<std::string> written;
  bool broken = true;
  std::vector<int> told;
  {
    AuditLog log(
        [&](const AuditRecord& r) -> os::Result<void> {
          const std::lock_guard lock(mutex);
          if (broken) return os::Error{5};
          written.push_back(protocol::audit_message(r));
          return {};
        },
        [&](int code) {
          const std::lock_guard lock(mutex);
          told.push_back(code);
        });
    for (int i = 0; i < 3; ++i) {
      log.record(record(AuditVerdict::stopped));
      log.drain();
    }
    EXPECT_EQ(log.skipped(), 3u);
    {
      const std::lock_guard lock(mutex);
      broken = false;
    }
    AuditRecord launched = record(AuditVerdict::launched);
    launched.pid = 1;
    log.record(launched);
    log.drain();
  }
  EXPECT_EQ(told, std::vector<int>{5});
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], "3 records could not be written to this log before this one.");
  EXPECT_TRUE(written[1].find("launched") != std::string::npos) << written[1];
}

// A log that does not take records (a full pipe, a journal that does not read): record() returns
// at once, the writer's queue stays within its limit, and what does not fit is counted.
TEST(AuditLog, ALogThatBlocksHoldsNoRequest) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  std::atomic<int> calls = 0;
  {
    AuditLog log(
        [&](const AuditRecord&) -> os::Result<void> {
          if (calls++ == 0) {
            entered.set_value();
            released.wait();
          }
          return {};
        },
        [](int) {}, AuditBound::Limits{1000, 5s, 8}, 4);
    log.record(record(AuditVerdict::stopped));
    entered.get_future().wait();  // the writer is in the log now, and stays there
    for (int i = 0; i < 10; ++i) log.record(record(AuditVerdict::stopped));
    EXPECT_EQ(log.skipped(), 6u);  // four wait in the queue
    release.set_value();
    log.drain();
  }
  // The first, the four queued and the count of the six.
  EXPECT_EQ(calls.load(), 6);
}

// What was held back is written as a count once its account may write again, with no other record
// to bring it: the writer wakes for it.
TEST(AuditLog, HeldBackRecordsAreCountedWithoutAnotherRecord) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> written;
  {
    AuditLog log(
        [&](const AuditRecord& r) -> os::Result<void> {
          {
            const std::lock_guard lock(mutex);
            written.push_back(protocol::audit_message(r));
          }
          changed.notify_all();
          return {};
        },
        [](int) {}, AuditBound::Limits{1, 50ms, 8});
    // The first is written, and the writer waits with nothing held back; then two are held back.
    log.record(record(AuditVerdict::stopped));
    log.drain();
    log.record(record(AuditVerdict::stopped));
    log.record(record(AuditVerdict::stopped));
    std::unique_lock lock(mutex);
    // Bounded only so that a broken writer fails the test instead of hanging it.
    EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return written.size() >= 2; }));
  }
  ASSERT_EQ(written.size(), 2u);
  EXPECT_TRUE(written[1].starts_with("2 similar records suppressed: stops by root")) << written[1];
}

#ifndef _WIN32
TEST(SystemLog, TheJournalIsUsedOnlyWhereItHoldsStandardError) {
  const struct {
    std::string_view value;
    unsigned long long device, inode;
    bool matches;
  } cases[] = {
      {"8:12345", 8, 12345, true},
      {"8:12345", 8, 12346, false},  // inherited from a parent whose stream it was
      {"9:12345", 8, 12345, false},
      {"", 8, 12345, false},
      {"8:", 8, 0, false},
      {":12345", 0, 12345, false},
      {"8:12345x", 8, 12345, false},
      {"8;12345", 8, 12345, false},
      {"18446744073709551615:1", 18446744073709551615ull, 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::journal_stream_matches(c.value, c.device, c.inode), c.matches) << c.value;
  }
}

// The fields of one datagram of the journal's native protocol: NAME=value lines, or NAME, a line
// end, a 64-bit little-endian length and that many bytes of value and a line end.
std::map<std::string, std::string> native_fields(const std::string& d) {
  std::map<std::string, std::string> fields;
  std::size_t i = 0;
  while (i < d.size()) {
    const std::size_t end = d.find('\n', i);
    if (end == std::string::npos) break;
    const std::string line = d.substr(i, end - i);
    if (const auto eq = line.find('='); eq != std::string::npos) {
      fields[line.substr(0, eq)] = line.substr(eq + 1);
      i = end + 1;
      continue;
    }
    std::uint64_t length = 0;
    if (end + 9 > d.size()) break;
    for (int b = 7; b >= 0; --b) length = (length << 8) | static_cast<unsigned char>(d[end + 1 + b]);
    fields[line] = d.substr(end + 9, length);
    i = end + 9 + length + 1;
  }
  return fields;
}

// libsystemd's own client against a socket in the test's folder. The library has no setting for
// its socket's path (/run/systemd/journal/socket), so a child with a mount namespace of its own
// finds the test's socket there, and standard error announced as the journal's stream.
TEST(SystemLog, RecordsReachTheJournalThroughItsNativeProtocol) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of the test's own needs root";
  char folder[] = "/tmp/qh-journal-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string socket_path = std::string(folder) + "/socket";
  const int server = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);

  AuditRecord r = record(AuditVerdict::refused, RefusalRule::location);
  r.path = "/opt/v/a\nb";  // a line end: the field goes in the length-prefixed form
  r.object = "/opt/v";
  r.problem = "other accounts can write it";
  const auto fields = protocol::audit_fields(r);
  const auto inserts = protocol::audit_inserts(r);
  const std::string message = protocol::audit_message(r);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      ::_exit(10);
    }
    ::mkdir("/run/systemd", 0755);
    ::mkdir("/run/systemd/journal", 0755);
    const int stand_in = ::open("/run/systemd/journal/socket", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (stand_in < 0) ::_exit(11);
    ::close(stand_in);
    if (::mount(socket_path.c_str(), "/run/systemd/journal/socket", nullptr, MS_BIND, nullptr) != 0) ::_exit(12);
    struct stat st{};
    if (::fstat(2, &st) != 0) ::_exit(13);
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    os::SystemLog log = os::SystemLog::open(os::kEventSource);
    if (log.name() != "the journal") ::_exit(14);
    os::SystemLogEntry entry;
    entry.severity = os::LogSeverity::warning;
    entry.message = message;
    entry.fields = &fields;
    entry.inserts = &inserts;
    ::_exit(log.write(entry) ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) >= 10 && WEXITSTATUS(status) <= 12) {
    ::close(server);
    std::filesystem::remove_all(folder);
    GTEST_SKIP() << "no mount namespace of the test's own can be made here (step " << WEXITSTATUS(status) << ")";
  }
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the journal write failed in the child";
  pollfd p{server, POLLIN, 0};
  // Bounded only so that a broken write fails the test instead of hanging it: the datagram is
  // queued before the child's write returned.
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  std::string datagram(64 * 1024, '\0');
  const ssize_t n = ::recv(server, datagram.data(), datagram.size(), 0);
  ASSERT_GT(n, 0);
  datagram.resize(static_cast<std::size_t>(n));
  ::close(server);
  std::filesystem::remove_all(folder);

  const std::map<std::string, std::string> got = native_fields(datagram);
  EXPECT_EQ(got.at("MESSAGE"), message);
  EXPECT_EQ(message.find('\n'), std::string::npos);
  EXPECT_EQ(got.at("PRIORITY"), "4");
  EXPECT_EQ(got.at("QH_VERDICT"), "refused");
  EXPECT_EQ(got.at("QH_RULE"), "location");
  EXPECT_EQ(got.at("QH_ACCOUNT"), "root");
  EXPECT_EQ(got.at("QH_ACCOUNT_ID"), "0");
  EXPECT_EQ(got.at("QH_CALLER_PID"), "4242");
  EXPECT_EQ(got.at("QH_PROTOCOL"), "HTTP/2");
  EXPECT_EQ(got.at("QH_PATH"), "/opt/v/a\nb");
  EXPECT_EQ(got.at("QH_OBJECT"), "/opt/v");
  EXPECT_EQ(got.count("CODE_FILE"), 0u) << "the service's own source lines are of no use to an administrator";
}
#endif

}  // namespace
}  // namespace qh
