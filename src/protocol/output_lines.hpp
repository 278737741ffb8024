// Cutting a program's output into log lines, without I/O: fed the bytes of a stream in chunks of
// any size, it hands over each line as it completes (of a chunk's lines, only as many of the
// newest as the sink keeps).
//  - A line ends at LF; a CR right before the LF belongs to the line end, not to the line.
//  - A line longer than the limit (kLogEntryLimit bytes) is handed over cut to that length at a character
//    boundary; the rest of it, up to its line end, is dropped (but must still be UTF-8).
//  - A line that is not valid UTF-8 ends the stream: it is not handed over, and neither is
//    anything after it.
//  - At the stream's end, an unfinished last line is handed over as a line of its own.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf.hpp"

namespace qh::protocol {

// The most bytes of one line that an entry keeps.
inline constexpr std::size_t kLogEntryLimit = 4 * 1024 * 1024;

class OutputLines {
 public:
  // `limit`: the most bytes of a line that are handed over (smaller only in tests).
  explicit OutputLines(std::size_t limit = kLogEntryLimit) : limit_(limit) {}

  class Sink {
   public:
    // One complete line, without its line end; valid only during the call.
    virtual void line(std::string_view text) = 0;

    // Lines that one chunk completes, oldest first, handed over at once (valid only during the
    // call); one at a time unless the sink takes them together.
    virtual void lines(std::span<const std::string_view> texts) {
      for (std::string_view text : texts) line(text);
    }

    // How many of the newest lines the sink keeps. A line that at least that many newer lines of
    // the same chunk follow (handed over back to back, they would push it out) need not be handed
    // over; it is still checked, since a line that is not UTF-8 ends the stream wherever it is.
    virtual std::size_t newest_kept() const { return static_cast<std::size_t>(-1); }

   protected:
    ~Sink() = default;
  };

  // Hands every line that `chunk` completes to `sink`. False once the stream has ended on a line
  // that is not UTF-8 (in this call or an earlier one): nothing more is handed over.
  bool feed(std::string_view chunk, Sink& sink);

  // The stream has ended: hands over the unfinished last line, if there is one. False when that
  // line is not UTF-8, or the stream had ended on one before.
  bool finish(Sink& sink);

 private:
  bool finish_line(std::string_view tail, Sink& sink);
  void hand_over_newest(std::string_view lines, Sink& sink);
  void keep(std::string_view part);
  bool hand_over(std::string_view line, Sink& sink);

  std::size_t limit_;
  std::string line_;    // the start of a line that the chunks so far have not completed
  bool cut_ = false;    // the line reached the entry limit; its rest is being dropped
  bool ended_ = false;  // a line was not UTF-8
  Utf8Stream whole_line_;  // a cut line must still be UTF-8 to its end
  std::vector<std::string_view> batch_;  // the lines a chunk hands over at once (storage reused)
};

}  // namespace qh::protocol
