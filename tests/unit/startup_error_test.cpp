#include "service/startup_error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>


namespace qh::service {
namespace {

TEST(QuotedText, EscapesWhatWouldNotPrint) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"service name", "\"service name\""},
      {"back\\slash \"quote\"", "\"back\\\\slash \\\"quote\\\"\""},
      {std::string_view("nul\0tab\tcr\rlf\n", 14), "\"nul\\0tab\\tcr\\rlf\\n\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable beyond ASCII as is
      {"e\xcc\x81", "\"e\\u{301}\""},                                  // a combining mark
      {"zero\xe2\x80\x8bwidth", "\"zero\\u{200b}width\""},
      {"", "\"\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quoted_text(text), quoted) << text;
}

// Marks of every script and what does not print anywhere in Unicode, beside printable letters of
// several scripts, which stay as they are.
TEST(QuotedText, EscapesMarksAndNonPrintablesOfAllScripts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\xe0\xb8\x81\xe0\xb8\xb1", "\"\xe0\xb8\x81\\u{e31}\""},                // Thai ko kai, mai han-akat
      {"\xd8\xa8\xd9\x8e", "\"\xd8\xa8\\u{64e}\""},                            // Arabic beh, fatha
      {"\xe0\xa4\x95\xe0\xa4\xbf\xe0\xa5\x8d", "\"\xe0\xa4\x95\\u{93f}\\u{94d}\""},  // Devanagari ka, vowel sign i, virama
      {"\xd7\xa9\xd6\xb4", "\"\xd7\xa9\\u{5b4}\""},                            // Hebrew shin, hiriq
      {"\xe2\x83\x9d", "\"\\u{20dd}\""},                                         // enclosing circle
      {"\xef\xb8\x8f \xf3\xa0\x84\x80", "\"\\u{fe0f} \\u{e0100}\""},            // variation selectors
      {"\xd8\x80 \xf3\xa0\x80\x81", "\"\\u{600} \\u{e0001}\""},                 // format characters
      {"\xe2\x80\xa9", "\"\\u{2029}\""},                                         // paragraph separator
      {"\xcd\xb8 \xf4\x8f\xbf\xbf", "\"\\u{378} \\u{10ffff}\""},                // unassigned
      {"\xf3\xb0\x80\x80", "\"\\u{f0000}\""},                                    // private use
      {"\xe4\xb8\xad \xea\xb0\x80 \xf0\x9f\x98\x80 \xc2\xa0 \xef\xbf\xbd",
       "\"\xe4\xb8\xad \xea\xb0\x80 \xf0\x9f\x98\x80 \xc2\xa0 \xef\xbf\xbd\""},        // printable
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quoted_text(text), quoted) << text;
}

TEST(FailureLine, RendersEachKindOfStartupError) {
  EXPECT_EQ(failure_line(ArgumentHasNulByte{"service name"}),
            "Error: ArgumentHasNulByte(\"service name\")\n");
  const std::string line = failure_line(Winapi{2});
#ifdef _WIN32
  // The system's own words for ERROR_FILE_NOT_FOUND: Windows' (US English) or Wine's.
  const std::string_view expected[] = {
      "Error: Winapi(Os { code: 2, kind: NotFound, message: \"The system cannot find the file specified.\" })\n",
      "Error: Winapi(Os { code: 2, kind: NotFound, message: \"File not found.\" })\n",
  };
#else
  const std::string_view expected[] = {
      "Error: Winapi(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })\n",
  };
#endif
  EXPECT_NE(std::find(std::begin(expected), std::end(expected), line), std::end(expected)) << line;
  EXPECT_EQ(failure_line(Winapi{-5}).rfind("Error: Winapi(Os { code: -5, kind: Uncategorized, message: \"", 0), 0u);
}

TEST(ServiceNameConversion, TerminatesOnceAndRefusesInnerNul) {
  using Result = std::variant<std::u16string, ArgumentHasNulByte>;
  const Result plain = to_service_name_utf16("QuorvelHelperService");
  ASSERT_TRUE(std::holds_alternative<std::u16string>(plain));
  EXPECT_EQ(std::get<std::u16string>(plain), std::u16string(u"QuorvelHelperService\0", 21));

  const Result terminated = to_service_name_utf16(std::string_view("name\0", 5));
  ASSERT_TRUE(std::holds_alternative<std::u16string>(terminated));
  EXPECT_EQ(std::get<std::u16string>(terminated), std::u16string(u"name\0", 5));

  EXPECT_EQ(std::get<std::u16string>(to_service_name_utf16("")), std::u16string(1, u'\0'));

  const Result inner = to_service_name_utf16(std::string_view("na\0me", 5));
  ASSERT_TRUE(std::holds_alternative<ArgumentHasNulByte>(inner));
  EXPECT_EQ(failure_line(std::get<ArgumentHasNulByte>(inner)), "Error: ArgumentHasNulByte(\"service name\")\n");

  const Result astral = to_service_name_utf16("\xf0\x9f\x98\x80");
  EXPECT_EQ(std::get<std::u16string>(astral), (std::u16string{0xD83D, 0xDE00, 0}));
}

}  // namespace
}  // namespace qh::service
