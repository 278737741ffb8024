// The log ring: the 100 most recent lines the managed processes wrote to standard error.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "os/handle.hpp"
#include "protocol/output_lines.hpp"

namespace qh::managed {

inline constexpr std::size_t kLogRingCapacity = 100;

// An entry keeps at most kLogEntryLimit bytes of a line (protocol/output_lines.hpp), so that a
// program writing without line ends cannot make the service hold more than 100 times that much.

// Adds `text` + "\n" as the newest entry, dropping the oldest when the ring is full.
void log_ring_append(std::string_view text);

// All entries, oldest first, joined with "\n" (each entry already ends with "\n"), rendered at
// most once per change and shared: what a `logs` reply sends without copying it.
std::shared_ptr<const std::string> log_ring_snapshot();

// The same text, as a copy of its own.
std::string log_ring_render();

// The bytes the ring's slots hold, their unused room included (tests, diagnostics).
std::size_t log_ring_held_bytes();

// Appends every line that a splitter hands over to the ring: what the output reader feeds its
// pipe's bytes through. Of a chunk's lines only the newest kLogRingCapacity can stay in the ring,
// so the older are not handed over at all; those that are go in with one hold of the ring's lock,
// so that no reader sees the newest lines of a chunk without the lines written before them.
struct LogRingSink final : protocol::OutputLines::Sink {
  void line(std::string_view text) override;
  void lines(std::span<const std::string_view> texts) override;
  std::size_t newest_kept() const override { return kLogRingCapacity; }
};

// One program's output reader, as the process slot holds it.
class OutputCapture {
 public:
  // Waits up to `limit` for the reader to have ended (the stream has ended: every writer has
  // gone), then retires it: from then on nothing it reads reaches the ring, so that a writer that
  // outlives its program (one that left the program's process group) cannot put lines after a
  // newer program's. Returns whether it had ended.
  bool end_within(std::chrono::milliseconds limit);

  struct State;
  explicit OutputCapture(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Starts a detached reader that cuts the pipe's bytes into lines and appends them to the ring
// until the stream ends, a read fails, a line is not valid UTF-8 or it is retired. Takes the
// pipe's read end.
OutputCapture start_output_capture(os::OwnedHandle read_end);

}  // namespace qh::managed
