#include "managed/log_ring.hpp"

#include <array>
#include <mutex>
#include <thread>

#include "os/pipe.hpp"
#include "os/thread.hpp"

namespace qh::managed {
using protocol::OutputLines;

namespace {

// Fixed storage for exactly kLogRingCapacity entries, used as a circle: appends never allocate
// a slot, they reuse the oldest one.
class LogRing {
 public:
  void append(std::string_view text) {
    std::lock_guard lock(mutex_);
    add(text);
  }

  // Several entries in one hold of the lock: a render sees all of them or none. Texts that the
  // newest kLogRingCapacity would push out at once are not copied.
  void append(std::span<const std::string_view> texts) {
    if (texts.size() > kLogRingCapacity) texts = texts.last(kLogRingCapacity);
    std::lock_guard lock(mutex_);
    for (std::string_view text : texts) add(text);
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

  // The ring's lock is held.
  void add(std::string_view text) {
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

constexpr std::size_t kReadBufferSize = 64 * 1024;

// A sink that forwards to the ring's only while its capture is not retired; the reader holds the
// capture's lock while it feeds, so nothing reaches the ring once retirement has returned.
struct RetirableSink final : protocol::OutputLines::Sink {
  explicit RetirableSink(const bool& retired) : retired(retired) {}
  void line(std::string_view text) override {
    if (!retired) ring.line(text);
  }
  void lines(std::span<const std::string_view> texts) override {
    if (!retired) ring.lines(texts);
  }
  std::size_t newest_kept() const override { return ring.newest_kept(); }
  const bool& retired;
  LogRingSink ring;
};

}  // namespace

// One lock for every capture, held while a reader feeds the ring and to retire it: a capture of
// its own would be made and dropped with every program, and a contended mutex that is dropped
// keeps its event handle on Windows (std::mutex never destroys its pthread mutex there). Never
// destroyed: readers are detached threads, which may still run when the process ends and its
// static objects go.
std::mutex& capture_lock() {
  static std::mutex& lock = *new std::mutex;
  return lock;
}

struct OutputCapture::State {
  bool ended = false;    // guarded by capture_lock()
  bool retired = false;  // guarded by capture_lock()
};

namespace {

void read_output(os::OwnedHandle read_end, std::shared_ptr<OutputCapture::State> state) {
  auto buffer = std::make_unique<char[]>(kReadBufferSize);
  OutputLines lines;
  RetirableSink ring(state->retired);
  const auto end = [&state] {
    std::lock_guard guard(capture_lock());
    state->ended = true;
  };
  for (;;) {
    const os::Result<std::size_t> n = os::read_pipe(read_end.get(), buffer.get(), kReadBufferSize);
    std::unique_lock guard(capture_lock());
    if (state->retired) break;
    if (!n) break;  // the unfinished line is dropped
    if (*n == 0) {
      lines.finish(ring);
      break;
    }
    if (!lines.feed(std::string_view(buffer.get(), *n), ring)) break;
  }
  end();
}

}  // namespace

void log_ring_append(std::string_view text) { the_ring().append(text); }

void LogRingSink::line(std::string_view text) { the_ring().append(text); }

void LogRingSink::lines(std::span<const std::string_view> texts) { the_ring().append(texts); }

std::shared_ptr<const std::string> log_ring_snapshot() { return the_ring().render(); }

std::string log_ring_render() { return *the_ring().render(); }

std::size_t log_ring_held_bytes() { return the_ring().held_bytes(); }

OutputCapture start_output_capture(os::OwnedHandle read_end) {
  auto state = std::make_shared<OutputCapture::State>();
  // A thread that cannot be created is a fatal error (std::thread throws; the noexcept ends the
  // process at once).
  [&]() noexcept { std::thread(read_output, std::move(read_end), state).detach(); }();
  return OutputCapture(std::move(state));
}

bool OutputCapture::end_within(std::chrono::milliseconds limit) {
  // Polled, not waited for on a condition: the caller is a pool thread of the runtime's, for which
  // a condition wait would cost handles for good on Windows (os::sleep_briefly says why).
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard guard(capture_lock());
      if (state_->ended || std::chrono::steady_clock::now() >= deadline) {
        state_->retired = true;
        return state_->ended;
      }
    }
    os::sleep_briefly(2);
  }
}

}  // namespace qh::managed
