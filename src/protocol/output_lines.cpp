#include "protocol/output_lines.hpp"

namespace qh::hub {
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

}  // namespace

bool OutputLines::hand_over(std::string_view line, Sink& sink) {
  if (!is_valid_utf8(line)) {
    ended_ = true;
    return false;
  }
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  sink.line(line);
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

bool OutputLines::feed(std::string_view chunk, Sink& sink) {
  while (!ended_ && !chunk.empty()) {
    const std::size_t lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      keep(chunk);
      break;
    }
    if (cut_ || line_.size() + lf > limit_) {
      keep(chunk.substr(0, lf));  // too long for an entry: the cut line, without its end
      finish_line({}, sink);
    } else {
      finish_line(chunk.substr(0, lf + 1), sink);
    }
    chunk.remove_prefix(lf + 1);
  }
  return !ended_;
}

bool OutputLines::finish(Sink& sink) {
  if (!ended_ && (!line_.empty() || cut_)) finish_line({}, sink);
  return !ended_;
}

}  // namespace qh::hub
