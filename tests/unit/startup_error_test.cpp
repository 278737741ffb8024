#include "service/startup_error.hpp"

#include <gtest/gtest.h>

#include "os/error.hpp"

namespace qh {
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

TEST(FailureLine, RendersEachKindOfStartupError) {
  EXPECT_EQ(failure_line(ArgumentHasNulByte{"service name"}),
            "Error: ArgumentHasNulByte(\"service name\")\n");
  const std::string line = failure_line(Winapi{2});
  const std::string expected = "Error: Winapi(Os { code: 2, kind: NotFound, message: " +
                               quoted_text(os::system_message(2)) + " })\n";
  EXPECT_EQ(line, expected);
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
}  // namespace qh
