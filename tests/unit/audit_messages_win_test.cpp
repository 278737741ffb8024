// The message table compiled into the executable (audit_messages.mc): Event Viewer shows each
// record through it, with the record's insertion strings, and must show what the journal and
// standard error show elsewhere.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf.hpp"
#include "managed/audit_log.hpp"
#include "os/system_log.hpp"
#include "protocol/audit.hpp"

namespace qh {
namespace {

using protocol::AuditMessage;
using protocol::AuditRecord;
using protocol::AuditVerdict;
using protocol::RefusalRule;

std::wstring wide(const std::string& utf8) {
  const auto utf16 = utf8_to_utf16(utf8);
  return utf16 ? std::wstring(utf16->begin(), utf16->end()) : std::wstring(L"?");
}

// What Event Viewer does with an event of this source: FormatMessageW over the message file (this
// executable, as the source's EventMessageFile names the service's), with the event's inserts.
std::wstring formatted(DWORD event_id, const std::vector<std::string>& inserts) {
  std::vector<std::wstring> strings;
  for (const std::string& s : inserts) strings.push_back(wide(s));
  std::vector<DWORD_PTR> args;
  for (const std::wstring& s : strings) args.push_back(reinterpret_cast<DWORD_PTR>(s.c_str()));
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      ::GetModuleHandleW(nullptr), event_id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<LPWSTR>(&text), 0, reinterpret_cast<va_list*>(args.data()));
  if (n == 0) return L"(no message " + std::to_wstring(event_id) + L": error " + std::to_wstring(::GetLastError()) + L")";
  std::wstring out(text, n);
  ::LocalFree(text);
  while (!out.empty() && (out.back() == L'\n' || out.back() == L'\r' || out.back() == L' ')) out.pop_back();
  return out;
}

TEST(AuditMessages, EachTemplateIsInTheMessageTable) {
  // Every message, with inserts that tell each insertion point from the others.
  std::vector<std::string> inserts;
  for (std::size_t i = 1; i <= protocol::kAuditInsertCount; ++i) inserts.push_back("<" + std::to_string(i) + ">");
  for (std::size_t m = 0; m < protocol::kAuditMessageCount; ++m) {
    const auto message = static_cast<AuditMessage>(m);
    const std::string expected = protocol::fill_audit_template(protocol::audit_template(message), inserts);
    EXPECT_EQ(formatted(static_cast<DWORD>(m + 1), inserts), wide(expected)) << "message " << m + 1;
  }
  // Nothing past the last.
  EXPECT_NE(formatted(static_cast<DWORD>(protocol::kAuditMessageCount + 1), inserts).rfind(L"(no message", 0),
            std::wstring::npos);
}

TEST(AuditMessages, ARecordReadsInEventViewerAsOnEveryOtherLog) {
  AuditRecord refused;
  refused.verdict = AuditVerdict::refused;
  refused.rule = RefusalRule::location;
  refused.origin.connection_caller =
      std::make_shared<const protocol::FixedCaller>(CallerIdentity{"S-1-5-21-1-2-3-1001", "HOST\\alice", 4242});
  refused.origin.protocol = "HTTP/1.1";
  refused.path = "C:\\Users\\alice\\Downloads\\p\xC3\xA9.exe";
  refused.checked_path = "C:\\Users\\alice\\Downloads\\p\xC3\xA9.exe";
  refused.object = "C:\\Users\\alice";
  refused.problem = "it is owned by another account (alice (S-1-5-21-1-2-3-1001))";
  AuditRecord launched;
  launched.verdict = AuditVerdict::launched;
  launched.origin.connection_caller =
      std::make_shared<const protocol::FixedCaller>(CallerIdentity{"S-1-5-18", "NT AUTHORITY\\SYSTEM", std::nullopt});
  launched.origin.protocol = "HTTP/2";
  launched.path = "C:\\Program Files\\V\\p.exe";
  launched.checked_path = "C:\\Program Files\\V\\p.exe";
  launched.pid = 1234;
  AuditRecord percent = launched;
  percent.path = "C:\\100%1 sure\\%2.exe";  // an insert is never read as a template
  for (const AuditRecord& r : {refused, launched, percent}) {
    const auto id = static_cast<DWORD>(protocol::audit_message_of(r)) + 1;
    EXPECT_EQ(formatted(id, protocol::audit_inserts(r)), wide(protocol::audit_message(r)));
  }
}

// The service's own path to the event log: a source registers, and every kind of record is
// reported through it without an error (under Wine as on Windows; only Windows keeps the events).
// The source is the test's own, never the service's: on a machine where the service is installed,
// these records would otherwise read as the live service's starts and stops.
TEST(AuditMessages, TheEventSourceRegistersAndReportsEveryKindOfRecord) {
  os::SystemLog log = os::SystemLog::open("QuorvelHelperServiceTest");
  const AuditVerdict verdicts[] = {AuditVerdict::launched, AuditVerdict::replaced, AuditVerdict::failed,
                                   AuditVerdict::refused,  AuditVerdict::stopped,  AuditVerdict::suppressed,
                                   AuditVerdict::lost};
  for (const AuditVerdict verdict : verdicts) {
    AuditRecord r;
    r.verdict = verdict;
    r.path = "C:\\Program Files\\V\\p.exe";
    const os::Result<void> written = managed::write_to_system_log(log, r);
    EXPECT_TRUE(written) << protocol::audit_message(r) << ": error " << (written ? 0 : written.error().code);
  }
  // A log without its source's handle fails, as a write to a source that could not be registered
  // would: the writer then counts the record instead of losing it silently.
  os::SystemLog moved = std::move(log);
  os::SystemLogEntry entry;
  EXPECT_FALSE(log.write(entry));
  static_cast<void>(moved);
}

}  // namespace
}  // namespace qh
