// The audit record of a start or stop: who asked, for what, and what came of it, and its texts for
// the system's log. No I/O here: the writer (managed/audit_log.hpp) hands the texts to the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/caller.hpp"

namespace qh::protocol {

enum class AuditVerdict : std::uint8_t {
  launched,    // a start launched its program
  replaced,    // a start ended the managed process before launching its own
  failed,      // a verified start whose launch failed
  refused,     // a start refused before any launch
  stopped,     // a stop (what it ended, if anything)
  suppressed,  // records held back by the bound
  lost,        // records the log did not take (written once it takes one again)
};

// Why a start was refused.
enum class RefusalRule : std::uint8_t {
  none,
  digest,      // the file's digest is not the allowed one
  location,    // another account could change it or what it runs from
  path_kind,   // its path names what is never opened (a network or device name, a remote file)
  unreadable,  // it could not be opened or read
  busy,        // verifications were at their bound
};

struct AuditRecord {
  AuditVerdict verdict = AuditVerdict::stopped;
  RefusalRule rule = RefusalRule::none;
  // Who asked, and over which protocol. Its caller's identity (name, id, process) is looked up when
  // the record is written, on the writer's thread, never on the request's path.
  RequestOrigin origin;
  std::string path;          // start: the path as the client sent it
  std::string checked_path;  // start: the name of the file that was opened and checked, if one was
  std::string object;        // location: the file or folder at fault
  std::string problem;       // location: what is wrong with it
  std::string error;         // failed launch, path kind, unreadable: the system's error text; busy: the reply
  std::optional<std::uint64_t> pid;        // launched: the new managed process
  std::optional<std::uint64_t> ended_pid;  // stopped, replaced: the managed process ended
  // suppressed: how many, and the verdict of the records held back; lost: how many.
  std::uint64_t suppressed = 0;
  AuditVerdict suppressed_verdict = AuditVerdict::refused;
};

// How urgent a record is: the journal's priority and the event log's type follow from it.
enum class AuditSeverity : std::uint8_t {
  notice,   // journal 5 (notice), event log information
  warning,  // journal 4 (warning), event log warning
  error,    // journal 3 (err), event log error
};
AuditSeverity audit_severity(const AuditRecord& record);

// The messages a record is shown with, one per verdict and refusal rule. Their numbers are the
// order of the message table compiled into the Windows executable (audit_messages.mc), whose texts
// must equal audit_template's.
enum class AuditMessage : std::uint8_t {
  launched,
  replaced,
  stopped,
  stopped_nothing,
  failed,
  refused_digest,
  refused_location,
  refused_path_kind,
  refused_unreadable,
  refused_busy,
  suppressed,
  lost,
  stopped_not_ended,  // a stop whose program had not ended within the bound (its error set)
};
inline constexpr std::size_t kAuditMessageCount = 13;
AuditMessage audit_message_of(const AuditRecord& record);

// A message's text with the insertion points %1 … %13 in the event log's notation.
std::string_view audit_template(AuditMessage message);

// The insertion strings in order (%1 is the first): every text already cut to kAuditTextLimit and
// with control characters escaped, so that a record is one line however its client wrote its path.
inline constexpr std::size_t kAuditInsertCount = 13;
std::vector<std::string> audit_inserts(const AuditRecord& record);

// The template with the inserts put in, as FormatMessage does it: %N takes one or two digits.
std::string fill_audit_template(std::string_view text, const std::vector<std::string>& inserts);

// The one-line text a person reads (the journal's MESSAGE, the line on standard error, the event's
// text in Event Viewer).
std::string audit_message(const AuditRecord& record);

// A client's text as a record's message shows it: cut to at most kAuditTextLimit bytes at a
// character boundary ("…" marks the cut), each control character written as \xHH so that the
// record stays one line.
inline constexpr std::size_t kAuditTextLimit = 4096;
std::string audit_text(std::string_view text);

// The journal's fields: MESSAGE, PRIORITY, SYSLOG_IDENTIFIER and the QH_* fields that are set.
// A field holds its text exactly (the journal keeps any bytes), cut to kAuditTextLimit.
std::vector<std::pair<std::string_view, std::string>> audit_fields(const AuditRecord& record);

std::string_view audit_verdict_name(AuditVerdict verdict);  // the QH_VERDICT value
std::string_view refusal_rule_name(RefusalRule rule);       // the QH_RULE value

}  // namespace qh::protocol
