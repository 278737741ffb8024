#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/command_line.hpp"
#include "common/utf.hpp"

namespace qh {
namespace {

TEST(Utf8, ValidatesWellFormedSequencesOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain ascii, longer than eight bytes", true},
      {"\xc3\xa9t\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
      {"\xf4\x90\x80\x80", false},         // above U+10FFFF
      {"\xc0\xaf", false},                 // overlong
      {"\xe0\x80\xaf", false},             // overlong
      {"\xed\xa0\x80", false},             // a surrogate
      {"\xc3", false},                     // cut short
      {"abcdefgh\xc3", false},             // cut short after an ASCII run
      {"\x80", false},                     // a lone continuation byte
      {"\xff", false},
      {std::string_view("a\0b", 3), true},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes), valid) << bytes;
}

// Where the first fault begins, after ASCII runs of every length up to past two 32-byte blocks, so
// that the fault falls on every place of a block.
TEST(Utf8, FindsWhereTheFirstFaultBegins) {
  for (std::size_t run = 0; run <= 72; ++run) {
    const std::string a(run, 'a');
    const std::pair<std::string, std::size_t> cases[] = {
        {a, run},
        {a + "\xe2\x82\xac" + a, 2 * run + 3},
        {a + "\xff" + a, run},
        {a + "\xe2\x82\n" + a, run},  // a character cut short by a line end
        {a + "\xc3\xa9" + a + "\x80", 2 * run + 2},
        {a + "\xed\xa0\x80", run},  // a surrogate
        {a + "\xf0\x9f\x98", run},  // unfinished at the end
    };
    for (const auto& [bytes, length] : cases) EXPECT_EQ(utf8_valid_length(bytes), length) << bytes;
  }
}

// The same rules when the bytes come in pieces that may split a character.
TEST(Utf8, ChecksAStreamAcrossItsPieces) {
  struct Case {
    std::vector<std::string_view> pieces;
    bool complete;
  };
  const Case cases[] = {
      {{"caf\xc3", "\xa9 ", "\xe2\x82", "\xac", "\xf0", "\x9f\x98", "\x80"}, true},
      {{"abcdefghijk", "\xf4\x8f", "\xbf\xbf"}, true},
      {{"abc\xe2\x82"}, false},                // ends inside a character
      {{"\xe2\x82", "a"}, false},              // a character cut short
      {{"\xed", "\xa0\x80"}, false},           // a surrogate
      {{"\xf4", "\x90\x80\x80"}, false},       // above U+10FFFF
      {{"\xe0", "\x80\xaf"}, false},           // overlong
      {{"good", "\xff", "good again"}, false},  // nothing after a fault repairs it
  };
  for (const Case& c : cases) {
    Utf8Stream stream;
    std::string whole;
    for (const auto piece : c.pieces) {
      stream.feed(piece);
      whole += piece;
    }
    EXPECT_EQ(stream.complete(), c.complete) << whole;
    EXPECT_EQ(is_valid_utf8(whole), c.complete) << whole;
  }
}

TEST(Utf16, RoundTripsAndRefusesUnpairedSurrogates) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  const auto utf16 = utf8_to_utf16(text);
  ASSERT_TRUE(utf16);
  EXPECT_EQ(*utf16, (std::u16string{u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(utf16_to_utf8(*utf16), text);
  EXPECT_FALSE(utf16_to_utf8(std::u16string{0xD83D}));
  EXPECT_FALSE(utf16_to_utf8(std::u16string{0xDE00, u'a'}));
  EXPECT_FALSE(utf8_to_utf16("\xff"));
}

// Splits the arguments after the program name by the rules of CommandLineToArgvW and the
// Microsoft C runtime, so that quoting can be checked by a round trip.
std::vector<std::string> split_arguments(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) return args;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    args.push_back(arg);
  }
}

TEST(WindowsCommandLine, QuotesTheArgumentSoItSplitsBackExactly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", R"("C:\p.exe" plain)"},
      {"", R"("C:\p.exe" "")"},
      {"two words", R"("C:\p.exe" "two words")"},
      {"tab\there", "\"C:\\p.exe\" \"tab\there\""},
      {R"(say "hi")", R"("C:\p.exe" "say \"hi\"")"},
      {R"(a\"b)", R"("C:\p.exe" a\\\"b)"},
      {R"(C:\dir\)", R"("C:\p.exe" C:\dir\)"},
      {R"(C:\my dir\)", R"("C:\p.exe" "C:\my dir\\")"},
      {R"(C:\my dir\\)", R"("C:\p.exe" "C:\my dir\\\\")"},
      {R"(\\server\share)", R"("C:\p.exe" \\server\share)"},
      {R"(")", R"("C:\p.exe" \")"},
  };
  for (const auto& [arg, line] : cases) {
    const std::string built = windows_command_line(R"(C:\p.exe)", arg);
    EXPECT_EQ(built, line) << arg;
    const std::string_view rest = std::string_view(built).substr(std::string_view(R"("C:\p.exe" )").size());
    EXPECT_EQ(split_arguments(rest), std::vector<std::string>{std::string(arg)}) << arg;
  }
}

}  // namespace
}  // namespace qh
