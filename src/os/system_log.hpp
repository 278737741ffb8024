// The system's log, where the audit records of starts and stops go: the journal on Linux (or
// standard error where no journal takes the service's output), the Application event log on
// Windows under the service's own event source.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/result.hpp"

namespace qh::os {

enum class LogSeverity : unsigned char {
  notice,   // journal priority 5, event log information
  warning,  // journal priority 4, event log warning
  error,    // journal priority 3, event log error
};

struct SystemLogEntry {
  LogSeverity severity = LogSeverity::notice;
  std::string_view message;  // one line of UTF-8, for standard error
  // The journal's fields, NAME and value (MESSAGE and PRIORITY among them).
  const std::vector<std::pair<std::string_view, std::string>>* fields = nullptr;
  // The event log's event: its number in the message table and its insertion strings (UTF-8).
  unsigned event_id = 0;
  const std::vector<std::string>* inserts = nullptr;
};

// The event source the service's records are written under (and that the MSI registers).
inline constexpr std::string_view kEventSource = "QuorvelHelperService";

class SystemLog {
 public:
  // Chooses where records go, once. Linux: the journal when the service's standard error is the
  // journal's stream (systemd says so through $JOURNAL_STREAM, whose device and inode must be
  // those of descriptor 2: an inherited variable does not count), else standard error.
  // Windows: `event_source`, registered with RegisterEventSourceW: the service passes kEventSource,
  // a test a source of its own, so that what it writes never stands among the service's records
  // in the machine's Application log. Linux ignores it: each record names itself in its fields.
  static SystemLog open(std::string_view event_source);
  SystemLog(SystemLog&& other) noexcept;
  SystemLog& operator=(SystemLog&& other) noexcept;
  SystemLog(const SystemLog&) = delete;
  SystemLog& operator=(const SystemLog&) = delete;
  ~SystemLog();

  // What the records go to, for the line that says they cannot be written there.
  std::string_view name() const;

  // Writes one record. May block (a full pipe on standard error, a journal that does not read):
  // call it off every request's path.
  Result<void> write(const SystemLogEntry& entry);

 private:
  enum class Target : unsigned char { standard_error, journal, event_log };
  SystemLog(Target target, void* handle) : target_(target), handle_(handle) {}
  Target target_ = Target::standard_error;
  void* handle_ = nullptr;  // the event source's handle on Windows
};

#ifndef _WIN32
// Whether $JOURNAL_STREAM ("DEVICE:INODE") names the file that the descriptor's fstat shows.
bool journal_stream_matches(std::string_view journal_stream, unsigned long long device, unsigned long long inode);
#endif

}  // namespace qh::os
