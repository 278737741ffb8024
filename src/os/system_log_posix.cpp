#include "os/system_log.hpp"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#define SD_JOURNAL_SUPPRESS_LOCATION  // the service's own source lines are no use to an administrator
#include <systemd/sd-journal.h>

#include "os/error.hpp"

namespace qh::os {
namespace {

Result<void> write_all_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return Error{EIO};
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

bool journal_stream_matches(std::string_view value, unsigned long long device, unsigned long long inode) {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long d = 0;
  unsigned long long i = 0;
  const std::string_view ds = value.substr(0, colon);
  const std::string_view is = value.substr(colon + 1);
  const auto [dp, de] = std::from_chars(ds.data(), ds.data() + ds.size(), d);
  const auto [ip, ie] = std::from_chars(is.data(), is.data() + is.size(), i);
  if (de != std::errc() || ie != std::errc() || dp != ds.data() + ds.size() || ip != is.data() + is.size() ||
      ds.empty() || is.empty()) {
    return false;
  }
  return d == device && i == inode;
}

SystemLog SystemLog::open(std::string_view) {
  // systemd.exec(5): $JOURNAL_STREAM lets a service find out whether its standard error is the
  // journal's stream, and then to prefer the native protocol, which keeps structured fields.
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st{};
  if (stream != nullptr && ::fstat(2, &st) == 0 &&
      journal_stream_matches(stream, static_cast<unsigned long long>(st.st_dev),
                             static_cast<unsigned long long>(st.st_ino))) {
    return SystemLog(Target::journal, nullptr);
  }
  return SystemLog(Target::standard_error, nullptr);
}

SystemLog::SystemLog(SystemLog&& other) noexcept : target_(other.target_), handle_(other.handle_) {}
SystemLog& SystemLog::operator=(SystemLog&& other) noexcept {
  target_ = other.target_;
  handle_ = other.handle_;
  return *this;
}
SystemLog::~SystemLog() = default;

std::string_view SystemLog::name() const { return target_ == Target::journal ? "the journal" : "standard error"; }

Result<void> SystemLog::write(const SystemLogEntry& entry) {
  if (target_ != Target::journal || entry.fields == nullptr) {
    std::string line(entry.message);
    line.push_back('\n');
    return write_all_stderr(line);
  }
  std::vector<std::string> items;
  items.reserve(entry.fields->size());
  std::vector<iovec> iov;
  iov.reserve(entry.fields->size());
  for (const auto& [name, value] : *entry.fields) {
    std::string& item = items.emplace_back(name);
    item.push_back('=');
    item.append(value);
  }
  for (std::string& item : items) iov.push_back({item.data(), item.size()});
  // A value with a line end in it goes in the protocol's length-prefixed form: the library
  // chooses it.
  const int r = sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
  if (r < 0) return Error{-r};
  return {};
}

}  // namespace qh::os
