#include "protocol/audit.hpp"

#include <array>

#include "common/utf.hpp"

namespace qh::protocol {
namespace {

// The insertion points, in the order of audit_inserts.
//   %1 account  %2 its id  %3 calling process  %4 protocol  %5 path as sent  %6 path checked
//   %7 object at fault  %8 its problem  %9 system error  %10 new process  %11 ended process
//   %12 count held back  %13 what was held back
// Each must equal its message in audit_messages.mc (a unit test on Windows compares them through
// FormatMessageW). No insertion point is followed by a digit or "!", which FormatMessage would
// read as part of it.
constexpr std::array<std::string_view, kAuditMessageCount> kTemplates{{
    "Start by %1 (%2, process %3) over %4: launched %5 (checked: %6) as process %10.",
    "Start by %1 (%2, process %3) over %4: ended the managed process %11 to launch %5 in its place.",
    "Stop by %1 (%2, process %3) over %4: ended the managed process %11.",
    "Stop by %1 (%2, process %3) over %4: no managed process was running.",
    "Start by %1 (%2, process %3) over %4: the launch of %5 (checked: %6) failed: %9",
    "Start by %1 (%2, process %3) over %4 refused: %5 (checked: %6) does not have the allowed digest.",
    "Start by %1 (%2, process %3) over %4 refused: %5 (checked: %6) is where another account could change "
    "it: %7: %8.",
    "Start by %1 (%2, process %3) over %4 refused: %5 names what the service never opens: %9",
    "Start by %1 (%2, process %3) over %4 refused: %5 could not be opened or read: %9",
    "Start by %1 (%2, process %3) over %4 refused: %5 was not verified: %9",
    "%12 similar records suppressed: %13 by %1 (%2).",
    "%12 records could not be written to this log before this one.",
    "Stop by %1 (%2, process %3) over %4: the managed process %11 has not ended yet.",
}};

template <class N>
std::string number_or_unknown(const std::optional<N>& n) {
  return n ? std::to_string(*n) : std::string("unknown");
}

std::string account_id_text(const CallerIdentity& caller) {
  if (!caller.known()) return "id unknown";
#ifdef _WIN32
  return audit_text(caller.id);
#else
  return "uid " + audit_text(caller.id);
#endif
}

std::string_view held_back_text(AuditVerdict verdict) {
  switch (verdict) {
    case AuditVerdict::launched: return "launches";
    case AuditVerdict::replaced: return "replacements";
    case AuditVerdict::failed: return "failed launches";
    case AuditVerdict::refused: return "refused starts";
    case AuditVerdict::stopped: return "stops";
    case AuditVerdict::suppressed:
    case AuditVerdict::lost:
      break;
  }
  return "records";
}

// The exact text, cut at a character boundary.
std::string cut(std::string_view text) {
  if (text.size() <= kAuditTextLimit) return std::string(text);
  constexpr std::string_view kMark = "\xE2\x80\xA6";  // …
  // Back to the start of the character the cut falls in (over at most three continuation bytes),
  // whatever the bytes before it: a path may hold bytes that are not UTF-8, and they are kept.
  std::size_t end = kAuditTextLimit - kMark.size();
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i) --end;
  std::string out(text.substr(0, end));
  out.append(kMark);
  return out;
}

}  // namespace

std::string audit_text(std::string_view text) {
  const std::string kept = cut(text);
  std::string out;
  out.reserve(kept.size());
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : kept) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out.append("\\x");
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

AuditSeverity audit_severity(const AuditRecord& record) {
  switch (record.verdict) {
    case AuditVerdict::stopped:
      return record.error.empty() ? AuditSeverity::notice : AuditSeverity::error;
    case AuditVerdict::launched:
    case AuditVerdict::replaced:
      return AuditSeverity::notice;
    case AuditVerdict::failed:
      return AuditSeverity::error;
    case AuditVerdict::refused:
    case AuditVerdict::suppressed:
    case AuditVerdict::lost:
      break;
  }
  return AuditSeverity::warning;
}

AuditMessage audit_message_of(const AuditRecord& record) {
  switch (record.verdict) {
    case AuditVerdict::launched: return AuditMessage::launched;
    case AuditVerdict::replaced: return AuditMessage::replaced;
    case AuditVerdict::failed: return AuditMessage::failed;
    case AuditVerdict::stopped:
      if (!record.error.empty()) return AuditMessage::stopped_not_ended;
      return record.ended_pid ? AuditMessage::stopped : AuditMessage::stopped_nothing;
    case AuditVerdict::suppressed: return AuditMessage::suppressed;
    case AuditVerdict::lost: return AuditMessage::lost;
    case AuditVerdict::refused: break;
  }
  switch (record.rule) {
    case RefusalRule::location: return AuditMessage::refused_location;
    case RefusalRule::path_kind: return AuditMessage::refused_path_kind;
    case RefusalRule::unreadable: return AuditMessage::refused_unreadable;
    case RefusalRule::busy: return AuditMessage::refused_busy;
    case RefusalRule::digest:
    case RefusalRule::none:
      break;
  }
  return AuditMessage::refused_digest;
}

std::string_view audit_template(AuditMessage message) { return kTemplates[static_cast<std::size_t>(message)]; }

std::vector<std::string> audit_inserts(const AuditRecord& r) {
  const CallerIdentity& caller = r.origin.caller().identity();
  return {
      audit_text(caller.name),
      account_id_text(caller),
      number_or_unknown(caller.pid),
      std::string(r.origin.protocol),
      audit_text(r.path),
      r.checked_path.empty() ? std::string("unknown") : audit_text(r.checked_path),
      audit_text(r.object),
      audit_text(r.problem),
      audit_text(r.error),
      number_or_unknown(r.pid),
      number_or_unknown(r.ended_pid),
      std::to_string(r.suppressed),
      std::string(held_back_text(r.suppressed_verdict)),
  };
}

std::string fill_audit_template(std::string_view text, const std::vector<std::string>& inserts) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%' || i + 1 >= text.size() || text[i + 1] < '1' || text[i + 1] > '9') {
      out.push_back(text[i]);
      continue;
    }
    std::size_t n = static_cast<std::size_t>(text[++i] - '0');
    if (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') n = n * 10 + static_cast<std::size_t>(text[++i] - '0');
    if (n <= inserts.size()) out.append(inserts[n - 1]);
  }
  return out;
}

std::string audit_message(const AuditRecord& record) {
  return fill_audit_template(audit_template(audit_message_of(record)), audit_inserts(record));
}

std::string_view audit_verdict_name(AuditVerdict verdict) {
  switch (verdict) {
    case AuditVerdict::launched: return "launched";
    case AuditVerdict::replaced: return "replaced";
    case AuditVerdict::failed: return "failed";
    case AuditVerdict::refused: return "refused";
    case AuditVerdict::stopped: return "stopped";
    case AuditVerdict::lost: return "lost";
    case AuditVerdict::suppressed: break;
  }
  return "suppressed";
}

std::string_view refusal_rule_name(RefusalRule rule) {
  switch (rule) {
    case RefusalRule::digest: return "digest";
    case RefusalRule::location: return "location";
    case RefusalRule::path_kind: return "path-kind";
    case RefusalRule::unreadable: return "unreadable";
    case RefusalRule::busy: return "busy";
    case RefusalRule::none: break;
  }
  return "";
}

std::vector<std::pair<std::string_view, std::string>> audit_fields(const AuditRecord& r) {
  std::vector<std::pair<std::string_view, std::string>> fields;
  fields.emplace_back("MESSAGE", audit_message(r));
  static constexpr std::array<std::string_view, 3> kPriority{"5", "4", "3"};
  fields.emplace_back("PRIORITY", std::string(kPriority[static_cast<std::size_t>(audit_severity(r))]));
  fields.emplace_back("SYSLOG_IDENTIFIER", "quorvel-helper");
  const bool is_stop = r.verdict == AuditVerdict::stopped ||
                       (r.verdict == AuditVerdict::suppressed && r.suppressed_verdict == AuditVerdict::stopped);
  if (r.verdict != AuditVerdict::lost) fields.emplace_back("QH_REQUEST", is_stop ? "stop" : "start");
  fields.emplace_back("QH_VERDICT", std::string(audit_verdict_name(r.verdict)));
  auto put = [&](std::string_view name, std::string_view value) {
    if (!value.empty()) fields.emplace_back(name, cut(value));
  };
  const RefusalRule rule = r.verdict == AuditVerdict::refused ? (r.rule == RefusalRule::none ? RefusalRule::digest : r.rule)
                                                              : RefusalRule::none;
  put("QH_RULE", refusal_rule_name(rule));
  const CallerIdentity& caller = r.origin.caller().identity();
  put("QH_ACCOUNT", caller.name);
  put("QH_ACCOUNT_ID", caller.id);
  if (caller.pid) put("QH_CALLER_PID", std::to_string(*caller.pid));
  put("QH_PROTOCOL", r.origin.protocol);
  put("QH_PATH", r.path);
  put("QH_CHECKED_PATH", r.checked_path);
  put("QH_OBJECT", r.object);
  put("QH_PROBLEM", r.problem);
  put("QH_ERROR", r.error);
  if (r.pid) put("QH_PID", std::to_string(*r.pid));
  if (r.ended_pid) put("QH_ENDED_PID", std::to_string(*r.ended_pid));
  if (r.verdict == AuditVerdict::suppressed) {
    put("QH_SUPPRESSED", std::to_string(r.suppressed));
    put("QH_SUPPRESSED_VERDICT", audit_verdict_name(r.suppressed_verdict));
  }
  if (r.verdict == AuditVerdict::lost) put("QH_LOST", std::to_string(r.suppressed));
  return fields;
}

}  // namespace qh::protocol
