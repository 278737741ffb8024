#include "managed/log_ring.hpp"

#include <array>
#include <mutex>
#include <thread>

#include "common/utf.hpp"
#include "os/pipe.hpp"

namespace qh::hub {
namespace {

// Fixed storage for exactly kLogRingCapacity entries, used as a circle: appends never allocate
// a slot, they reuse the oldest one.
class LogRing {
 public:
  void append(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::string& slot = entries_[(first_ + count_) % kLogRingCapacity];
    if (count_ == kLogRingCapacity) {
      first_ = (first_ + 1) % kLogRingCapacity;  // the oldest entry's slot takes the new one
    } else {
      ++count_;
    }
    // A slot keeps its storage for the next entry, unless that storage is far larger than the
    // entry needs: one long line must not leave a slot holding megabytes for good.
    const std::size_t size = text.size() + 1;
    if (slot.capacity() > kKeptSlotCapacity && slot.capacity() / 2 > size) std::string().swap(slot);
    slot.reserve(size);
    slot.assign(text);
    slot.push_back('\n');
    rendered_.reset();
  }

  std::size_t held_bytes() {
    std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const std::string& slot : entries_) total += slot.capacity();
    return total;
  }

  // One rendering per change, shared by every reader until the next append replaces it.
  std::shared_ptr<const std::string> render() {
    std::lock_guard lock(mutex_);
    if (rendered_) return rendered_;
    std::size_t total = count_ > 0 ? count_ - 1 : 0;
    for (std::size_t i = 0; i < count_; ++i) total += entries_[(first_ + i) % kLogRingCapacity].size();
    auto out = std::make_shared<std::string>();
    out->reserve(total);
    for (std::size_t i = 0; i < count_; ++i) {
      if (i > 0) out->push_back('\n');
      out->append(entries_[(first_ + i) % kLogRingCapacity]);
    }
    rendered_ = std::move(out);
    return rendered_;
  }

 private:
  static constexpr std::size_t kKeptSlotCapacity = 64 * 1024;

  std::mutex mutex_;
  std::array<std::string, kLogRingCapacity> entries_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  std::shared_ptr<const std::string> rendered_;
};

LogRing& the_ring() {
  static LogRing ring;
  return ring;
}

constexpr std::size_t kReadBufferSize = 8192;

// Hands one complete line (its "\n" included, or the unterminated last line) to the ring;
// false when the line is not valid UTF-8 and capture must end.
bool store_line(std::string_view line) {
  if (!is_valid_utf8(line)) return false;
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  log_ring_append(line);
  return true;
}

// A line cut at the entry limit may end inside a character: drop the bytes of that character.
std::string_view without_cut_character(std::string_view s) {
  std::size_t end = s.size();
  std::size_t back = 0;
  while (back < 3 && end > back && (static_cast<unsigned char>(s[end - 1 - back]) & 0xC0) == 0x80) ++back;
  if (end > back) {
    const auto lead = static_cast<unsigned char>(s[end - 1 - back]);
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (lead >= 0xC0 && need > back + 1) end -= back + 1;
  }
  return s.substr(0, end);
}

void read_output(os::OwnedHandle read_end) {
  auto buffer = std::make_unique<char[]>(kReadBufferSize);
  std::string line;
  bool cut = false;  // the line reached the entry limit; its rest is being dropped
  // A cut line must still be UTF-8 to its end: the dropped rest is checked as it goes by.
  Utf8Stream whole_line;
  auto finish_line = [&](std::string_view tail) {
    bool ok;
    if (cut) {
      ok = whole_line.feed(tail) && whole_line.complete() && store_line(without_cut_character(line));
    } else if (line.empty()) {
      ok = store_line(tail);  // the whole line is in the buffer: no copy
    } else {
      line.append(tail);
      ok = store_line(line);
    }
    line.clear();
    cut = false;
    return ok;
  };
  auto keep = [&](std::string_view part) {
    if (cut) {
      whole_line.feed(part);
      return;
    }
    const std::size_t room = kLogEntryLimit - line.size();
    line.append(part.substr(0, room));
    if (part.size() > room) {
      cut = true;
      whole_line = {};
      whole_line.feed(line);  // the kept bytes first: a character may span the cut
      whole_line.feed(part.substr(room));
    }
  };
  for (;;) {
    const os::Result<std::size_t> n = os::read_pipe(read_end.get(), buffer.get(), kReadBufferSize);
    if (!n) return;  // the unfinished line is dropped
    if (*n == 0) {
      if (!line.empty()) finish_line({});
      return;
    }
    std::string_view chunk(buffer.get(), *n);
    while (!chunk.empty()) {
      const std::size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        keep(chunk);
        break;
      }
      if (cut || line.size() + lf > kLogEntryLimit) {
        keep(chunk.substr(0, lf));  // too long for an entry: the cut line, without its end
        if (!finish_line({})) return;
      } else if (!finish_line(chunk.substr(0, lf + 1))) {
        return;
      }
      chunk.remove_prefix(lf + 1);
    }
  }
}

}  // namespace

void log_ring_append(std::string_view text) { the_ring().append(text); }

std::shared_ptr<const std::string> log_ring_snapshot() { return the_ring().render(); }

std::string log_ring_render() { return *the_ring().render(); }

std::size_t log_ring_held_bytes() { return the_ring().held_bytes(); }

void start_output_capture(os::OwnedHandle read_end) {
  // A thread that cannot be created is a fatal error (std::thread throws; the noexcept ends the
  // process at once).
  [&]() noexcept { std::thread(read_output, std::move(read_end)).detach(); }();
}

}  // namespace qh::hub
