#include "protocol/output_lines.hpp"

namespace qh::protocol {
namespace {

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

// A line without its end: the LF, and a CR right before it.
std::string_view without_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

}  // namespace

bool OutputLines::hand_over(std::string_view line, Sink& sink) {
  if (!is_valid_utf8(line)) {
    ended_ = true;
    return false;
  }
  sink.line(without_line_end(line));
  return true;
}

// Completes the line with `tail` (its end included, or nothing at the stream's end).
bool OutputLines::finish_line(std::string_view tail, Sink& sink) {
  bool ok;
  if (cut_) {
    ok = whole_line_.feed(tail) && whole_line_.complete();
    if (ok) {
      ok = hand_over(without_cut_character(line_), sink);
    } else {
      ended_ = true;
    }
  } else if (line_.empty()) {
    ok = hand_over(tail, sink);  // the whole line is in the chunk: no copy
  } else {
    line_.append(tail);
    ok = hand_over(line_, sink);
  }
  line_.clear();
  cut_ = false;
  return ok;
}

// Keeps `part` of a line whose end has not come yet, up to the entry limit.
void OutputLines::keep(std::string_view part) {
  if (cut_) {
    whole_line_.feed(part);
    return;
  }
  const std::size_t room = limit_ - line_.size();
  line_.append(part.substr(0, room));
  if (part.size() > room) {
    cut_ = true;
    whole_line_ = {};
    whole_line_.feed(line_);  // the kept bytes first: a character may span the cut
    whole_line_.feed(part.substr(room));
  }
}

// `lines`: whole lines, each with its LF, already known to be UTF-8.
void OutputLines::hand_over_newest(std::string_view lines, Sink& sink) {
  // Where the newest lines begin is found from the back; the older ones are not even cut apart.
  const std::size_t newest = sink.newest_kept();
  std::size_t from = 0;
  if (newest < lines.size()) {  // a chunk holds fewer lines than bytes
    std::size_t lf = lines.size() - 1;
    for (std::size_t k = 0; k < newest && lf != std::string_view::npos; ++k) {
      lf = lf == 0 ? std::string_view::npos : lines.rfind('\n', lf - 1);
    }
    from = lf == std::string_view::npos ? 0 : lf + 1;
  }
  batch_.clear();
  for (std::string_view rest = lines.substr(from); !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    const std::string_view text = rest.substr(0, lf);
    batch_.push_back(text.size() > limit_ ? without_cut_character(text.substr(0, limit_))
                                          : without_line_end(rest.substr(0, lf + 1)));
    rest.remove_prefix(lf + 1);
  }
  if (!batch_.empty()) sink.lines(batch_);
}

bool OutputLines::feed(std::string_view chunk, Sink& sink) {
  if (ended_) return false;
  if (!line_.empty() || cut_) {  // the chunk first completes the line that earlier chunks began
    const std::size_t lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      keep(chunk);
      return true;
    }
    if (cut_ || line_.size() + lf > limit_) {
      keep(chunk.substr(0, lf));  // too long for an entry: the cut line, without its end
      finish_line({}, sink);
    } else {
      finish_line(chunk.substr(0, lf + 1), sink);
    }
    if (ended_) return false;
    chunk.remove_prefix(lf + 1);
  }
  const std::size_t last_lf = chunk.rfind('\n');
  if (last_lf == std::string_view::npos) {
    keep(chunk);
    return true;
  }
  // One pass checks every whole line of the chunk. A character never spans a line end (LF is
  // ASCII), so the first line that is not UTF-8 is the one holding the first malformed byte; the
  // lines before it are handed over, and the stream ends there.
  std::string_view lines = chunk.substr(0, last_lf + 1);
  const std::size_t valid = utf8_valid_length(lines);
  if (valid < lines.size()) {
    const std::size_t bad_line_lf = lines.rfind('\n', valid);  // the LF before it, if any
    lines = lines.substr(0, bad_line_lf == std::string_view::npos ? 0 : bad_line_lf + 1);
    ended_ = true;
  }
  hand_over_newest(lines, sink);
  if (!ended_) keep(chunk.substr(last_lf + 1));
  return !ended_;
}

bool OutputLines::finish(Sink& sink) {
  if (!ended_ && (!line_.empty() || cut_)) finish_line({}, sink);
  return !ended_;
}

}  // namespace qh::protocol
