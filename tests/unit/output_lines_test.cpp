#include "protocol/output_lines.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace qh::protocol {
namespace {

struct Collect final : OutputLines::Sink {
  std::vector<std::string> lines;
  void line(std::string_view text) override { lines.emplace_back(text); }
};

struct Outcome {
  std::vector<std::string> lines;
  bool ok;
  bool operator==(const Outcome&) const = default;
  friend void PrintTo(const Outcome& o, std::ostream* out) {
    *out << (o.ok ? "ok" : "ended") << ", " << o.lines.size() << " lines:";
    for (const std::string& line : o.lines) *out << " [" << line.substr(0, 16) << (line.size() > 16 ? "...]" : "]");
  }
};

// Feeds `output` in chunks cut at `cuts` (ascending positions) to a sink that collects `lines`,
// then ends the stream.
template <class Sink = Collect>
Outcome split_at(const std::string& output, const std::vector<std::size_t>& cuts,
                 std::size_t limit = kLogEntryLimit) {
  OutputLines splitter(limit);
  Sink sink;
  bool ok = true;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    ok = splitter.feed(std::string_view(output).substr(from, cut - from), sink) && ok;
    from = cut;
  }
  ok = splitter.feed(std::string_view(output).substr(from), sink) && ok;
  ok = splitter.finish(sink) && ok;
  return {sink.lines, ok};
}

std::string a(std::size_t n) { return std::string(n, 'a'); }

struct FeedCase {
  const char* name;
  std::string output;
  Outcome expected;
};

// Feeds the case's output whole, one byte at a time, and in two and three chunks cut at every
// place, to a fresh `Sink` each time, with the entry limit `limit`: the outcome is the same.
template <class Sink = Collect>
void expect_same_wherever_cut(const FeedCase& c, std::size_t limit) {
  SCOPED_TRACE(c.name);
  const std::size_t n = c.output.size();
  EXPECT_EQ(split_at<Sink>(c.output, {}, limit), c.expected);
  std::vector<std::size_t> every_byte;
  for (std::size_t p = 1; p < n; ++p) {
    every_byte.push_back(p);
    EXPECT_EQ(split_at<Sink>(c.output, {p}, limit), c.expected) << "cut at " << p;
    for (std::size_t q = p + 1; q < n; ++q) {
      EXPECT_EQ(split_at<Sink>(c.output, {p, q}, limit), c.expected) << "cut at " << p << " and " << q;
    }
  }
  EXPECT_EQ(split_at<Sink>(c.output, every_byte, limit), c.expected) << "one byte at a time";
}

// Each output is fed whole, one byte at a time, and in two and three chunks cut at every place,
// which puts a boundary between CR and LF, inside every multi-byte character and at the cut. The
// limit is 8 bytes here, so that every cut can be tried.
TEST(OutputLines, CutsAStreamIntoTheSameLinesWhereverItsChunksEnd) {
  constexpr std::size_t L = 8;
  const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac", clef = "\xf0\x9d\x84\x9e";
  const FeedCase cases[] = {
      {"LF ends a line", "one\ntwo\n", {{"one", "two"}, true}},
      {"CR before LF is part of the line end", "one\r\ntwo\r\n", {{"one", "two"}, true}},
      {"a CR elsewhere is text", "a\rb\n\r\r\nx\r", {{"a\rb", "\r", "x\r"}, true}},
      {"empty lines", "\n\r\n\n", {{"", "", ""}, true}},
      {"the last line needs no line end", "one\nlast", {{"one", "last"}, true}},
      {"characters of every length", e_acute + "\n" + euro + "\n" + clef + "\n", {{e_acute, euro, clef}, true}},
      {"no output", "", {{}, true}},
      {"invalid UTF-8 ends the stream", "ok\n\xff\nafter\n", {{"ok"}, false}},
      {"a surrogate is not UTF-8", "ok\n\xed\xa0\x80\nafter\n", {{"ok"}, false}},
      {"a last line cut short inside a character", "ok\n" + e_acute.substr(0, 1), {{"ok"}, false}},
      {"a line of exactly the limit", a(L) + "\nnext\n", {{a(L), "next"}, true}},
      {"the limit, then CR LF", a(L) + "\r\nnext\n", {{a(L), "next"}, true}},
      {"one below the limit, then CR LF", a(L - 1) + "\r\n", {{a(L - 1)}, true}},
      {"a longer line is cut at the limit", a(L + 5) + "\nnext\n", {{a(L), "next"}, true}},
      {"a cut inside a 2-byte character drops it", a(L - 1) + e_acute + "tail\nnext\n", {{a(L - 1), "next"}, true}},
      {"a cut inside a 3-byte character drops it", a(L - 2) + euro + "\n", {{a(L - 2)}, true}},
      {"a cut inside a 4-byte character drops it", a(L - 1) + clef + "\n", {{a(L - 1)}, true}},
      {"a character that ends at the limit stays", a(L - 3) + euro + "x\n", {{a(L - 3) + euro}, true}},
      {"a cut last line without a line end", a(L + 10), {{a(L)}, true}},
      {"invalid UTF-8 across the cut", a(L - 1) + "\xc3\xc3\nnext\n", {{}, false}},
      {"invalid UTF-8 in the dropped rest", a(L + 1) + "\xff\nnext\n", {{}, false}},
      {"the dropped rest ends inside a character", a(L + 1) + e_acute.substr(0, 1) + "\nnext\n", {{}, false}},
  };
  for (const FeedCase& c : cases) expect_same_wherever_cut(c, L);
}

// The real limit, 4 MiB, with the stream's chunks ending around the cut.
TEST(OutputLines, CutsLinesAtTheEntryLimit) {
  constexpr std::size_t L = kLogEntryLimit;
  const std::string output = a(L - 1) + "\xc3\xa9" + a(5) + "\r\nnext\n";
  const Outcome expected{{a(L - 1), "next"}, true};
  for (std::size_t cut : {L - 1, L, L + 1, L + 7}) {
    EXPECT_EQ(split_at(output, {cut}), expected) << "cut at " << cut;
  }
}

// A sink that keeps only its newest lines, as the log ring does, gets fewer lines handed over: it
// must end up with the same lines, and the stream must end at the same line, as if it had been
// handed every line. Every output is fed whole, one byte at a time, and cut in two and three
// chunks at every place.
TEST(OutputLines, ASinkThatKeepsTheNewestLinesSeesTheSameStream) {
  constexpr std::size_t L = 8;
  constexpr std::size_t kKept = 2;
  struct Newest final : OutputLines::Sink {
    std::vector<std::string> lines;
    void line(std::string_view text) override {
      lines.emplace_back(text);
      if (lines.size() > kKept) lines.erase(lines.begin());
    }
    std::size_t newest_kept() const override { return kKept; }
  };
  const FeedCase cases[] = {
      {"older lines are pushed out", "1\n2\r\n3\n4\r\n5\n", {{"4", "5"}, true}},
      {"fewer lines than kept", "1\r\n", {{"1"}, true}},
      {"the last line needs no line end", "1\n2\n3\n4", {{"3", "4"}, true}},
      {"a pushed-out line that is not UTF-8 ends the stream", "1\n2\n\xff\n4\n5\n6\n", {{"1", "2"}, false}},
      {"a pushed-out line cut short inside a character", "1\n2\xc3\n3\n4\n5\n", {{"1"}, false}},
      {"a pushed-out surrogate", "\xed\xa0\x80\n3\n4\n5\n", {{}, false}},
      {"a line that is not UTF-8 among the newest", "1\n2\n3\n\xc3\x28\n5\n", {{"2", "3"}, false}},
      {"a pushed-out line past the limit", a(L + 4) + "\n2\n3\n", {{"2", "3"}, true}},
      {"a pushed-out line past the limit, not UTF-8 in its rest", a(L + 4) + "\xff\n2\n3\n", {{}, false}},
      {"a line past the limit among the newest", "1\n2\n" + a(L + 4) + "\r\n4\n", {{a(L), "4"}, true}},
      {"a cut among the newest drops a split character", "1\n" + a(L - 1) + "\xc3\xa9\n", {{"1", a(L - 1)}, true}},
  };
  for (const FeedCase& c : cases) expect_same_wherever_cut<Newest>(c, L);
}

TEST(OutputLines, HandsOverNothingOnceTheStreamEndedOnInvalidText) {
  OutputLines splitter;
  Collect sink;
  EXPECT_FALSE(splitter.feed("bad \xc0\xaf\n", sink));
  EXPECT_FALSE(splitter.feed("good\n", sink));
  EXPECT_FALSE(splitter.finish(sink));
  EXPECT_TRUE(sink.lines.empty());
}

}  // namespace
}  // namespace qh::protocol
