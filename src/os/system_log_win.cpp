#include <windows.h>

#include <string>
#include <vector>

#include "os/error.hpp"
#include "os/system_log.hpp"
#include "os/wide_win.hpp"

namespace qh::os {

SystemLog SystemLog::open(std::string_view event_source) {
  // The source's name is looked up under
  // HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\<source>, whose EventMessageFile
  // (the service's executable, which carries the message table) Event Viewer reads the texts
  // from. An unregistered source still gets a handle: its events are written to the Application
  // log and shown without their text (RegisterEventSourceW's remarks).
  const Result<std::wstring> source = utf8_to_wide(event_source);
  return SystemLog(Target::event_log, source ? ::RegisterEventSourceW(nullptr, source->c_str()) : nullptr);
}

SystemLog::SystemLog(SystemLog&& other) noexcept : target_(other.target_), handle_(other.handle_) {
  other.handle_ = nullptr;
}

SystemLog& SystemLog::operator=(SystemLog&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::DeregisterEventSource(handle_);
    target_ = other.target_;
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

SystemLog::~SystemLog() {
  if (handle_ != nullptr) ::DeregisterEventSource(handle_);
}

std::string_view SystemLog::name() const { return "the Application event log"; }

Result<void> SystemLog::write(const SystemLogEntry& entry) {
  if (handle_ == nullptr) return Error{ERROR_INVALID_HANDLE};
  WORD type = EVENTLOG_INFORMATION_TYPE;
  if (entry.severity == LogSeverity::warning) type = EVENTLOG_WARNING_TYPE;
  if (entry.severity == LogSeverity::error) type = EVENTLOG_ERROR_TYPE;
  std::vector<std::wstring> wide;
  if (entry.inserts != nullptr) {
    wide.reserve(entry.inserts->size());
    for (const std::string& insert : *entry.inserts) {
      Result<std::wstring> w = utf8_to_wide(insert);
      wide.push_back(w ? std::move(*w) : std::wstring(L"?"));
    }
  }
  std::vector<LPCWSTR> strings;
  strings.reserve(wide.size());
  for (const std::wstring& w : wide) strings.push_back(w.c_str());
  if (!::ReportEventW(handle_, type, 0, entry.event_id, nullptr, static_cast<WORD>(strings.size()), 0,
                      strings.empty() ? nullptr : strings.data(), nullptr)) {
    return last_error();
  }
  return {};
}

}  // namespace qh::os
