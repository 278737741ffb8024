// Tests for the start request body decoder: accepted documents and the exact descriptions that a
// client is shown for refused ones (fault text, kind and position).
#include "protocol/start_params.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qh::protocol {
namespace {

using namespace std::string_literals;

// Each row pairs a request body with the one result that decode_start_params must return for it,
// either a decoded record or a single fault string. ExpectDecodes sends both the actual and the
// expected result through Show and compares the two lines of text, with the escaped body attached
// as a trace. Short bodies go through that path as table rows. The nesting and long-string tests
// build bodies of thousands to millions of bytes, call the decoder directly and rely on columns
// worked out from the body's length. The tests share no state, so they can run in any order.
struct Case {
  // Owns its bytes and its length, so a body may hold a NUL. Such a row needs the s suffix, as in
  // "{\"p\0\":1}"s; a plain literal would be cut at the first NUL and would test a shorter body.
  std::string body;
  // A row written with a bare string literal converts to the fault alternative, while Record(...)
  // selects the decoded one. Fault text is compared whole, so wording, backquotes and position
  // must match to the byte.
  StartParamsResult expected;
};

StartParams Record(std::string path, std::string arg) {
  // The braces fill StartParams by position, path first and arg second. Both are strings, so
  // swapping them would still compile and would only show up as failing rows.
  return {std::move(path), std::move(arg)};
}

// One readable line per result, so that a mismatch shows both sides in full.
std::string Show(const StartParamsResult& result) {
  // get_if gives a null pointer when the result holds the other alternative, so this test both
  // picks the branch and gives access to the record without an exception.
  if (const auto* record = std::get_if<StartParams>(&result)) {
    // The brackets make empty and blank values visible: Record("", "") becomes "record path=[]
    // arg=[]". The leading word keeps a record from comparing equal to a fault, whose line begins
    // with "fault".
    return "record path=[" + record->path + "] arg=[" + record->arg + "]";
  }
  // Reached only when no record is held. If the variant ever gained a third kind, std::get would
  // throw std::bad_variant_access here, so a new alternative needs its own branch above.
  return "fault [" + std::get<std::string>(result) + "]";
}

// The body as C-escaped text, shortened, for the trace of a failing row.
std::string Printable(std::string_view body) {
  // Counts bytes of the body, not characters of output. A byte can grow to four characters such as
  // \xff, so the shortened text may reach 480 characters before the size note is added.
  constexpr std::size_t kLimit = 120;
  std::string text;
  for (std::size_t k = 0; k < body.size() && k < kLimit; ++k) {
    // The conversion to unsigned must come before the shifts below. Where char is signed, the byte
    // 0xFF would be -1, and -1 >> 4 would index in front of kHex.
    const auto c = static_cast<unsigned char>(body[k]);
    // Printable ASCII runs from 0x20 to 0x7E. DEL (0x7F), control characters and the bytes of
    // multi-byte UTF-8 go to the hex branch, so the trace stays on one line of plain ASCII.
    if (c >= 0x20 && c < 0x7F) {
      text.push_back(static_cast<char>(c));
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      text += "\\x";
      // The high four bits come first, then the low four: 0xC3 gives indexes 12 and 3, hence \xc3.
      text.push_back(kHex[c >> 4]);
      text.push_back(kHex[c & 0xF]);
    }
  }
  // The full size is added only when something was cut. A body of exactly 120 bytes is shown
  // without it, while the 309-byte row made of a 1 and 308 zeros ends in "... (309 bytes)".
  if (body.size() > kLimit) text += "... (" + std::to_string(body.size()) + " bytes)";
  return text;
}

// Runs the rows in order and keeps going after a mismatch, because EXPECT_EQ records a failure
// without leaving the function. One run therefore lists all the failing rows.
void ExpectDecodes(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // All rows are checked by the same statement below, so its source line can't tell which one
    // failed. The trace supplies the body, and it lasts only until the end of this loop pass, so
    // it never sticks to the next row.
    SCOPED_TRACE("body: " + Printable(c.body));
    EXPECT_EQ(Show(decode_start_params(c.body)), Show(c.expected));
  }
}

// Lines count from 1 and columns count bytes, not characters; a line feed starts a new line at
// column 0. In {"path":"p","path":5} the second name covers bytes 13 to 18, so the duplicate is
// reported at column 18, before the colon or the 5 is looked at. Missing fields wait for the
// closing brace but come before any check of what follows it: {"path":"p","ARG":"a"} x reports the
// missing arg at column 22, not the stray x. When both fields are absent, path is the one named.
TEST(DecodeStartParams, Table) {
  // Pushes a number past either end of the double range without an exponent. "0." plus these zeros
  // plus "1" is 403 bytes long and reads as 0.0 at column 403, whereas "1" plus these zeros is
  // 1e400, which is out of range at column 401.
  const std::string pad400(400, '0');
  ExpectDecodes({
      // --- accepted documents ---
      {R"({"path":"C:\\tools\\a.exe","arg":"--x"})", Record("C:\\tools\\a.exe", "--x")},
      {R"({"arg":"a","path":"p"})", Record("p", "a")},
      {" \t\r\n{ \n\"path\" \r\n:\t\"p\" ,\n\"arg\"\n:\n\"a\"\n}\r\n\t ", Record("p", "a")},
      {R"(["p","a"])", Record("p", "a")},
      {" [\n\"p\" ,\t\"a\"\r] \n", Record("p", "a")},
      {R"({"path":"","arg":""})", Record("", "")},
      {R"(["",""])", Record("", "")},
      // Other members are skipped whatever they hold; names are compared with letter case.
      {R"({"Path":1,"path":"p","ARG":[{"x":null}],"arg":"a","z":{"a":[true,false,-1.5e-3,{},[]]}})",
       Record("p", "a")},
      {R"({"x":1,"x":"again","path":"p","arg":"a","paths":0,"ar":0})", Record("p", "a")},
      // A number of any size is fine where its kind is never named.
      {R"({"x":1e999999,"y":-123456789012345678901234567890,"path":"p","arg":"a"})",
       Record("p", "a")},
      // Escapes, a surrogate pair in either letter case, and an escaped NUL.
      {R"({"path":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\uD83D\uDE00\ud83d\ude00","arg":"\u0000"})",
       Record("\"\\/\b\f\n\r\tA\u00e9\u20ac\U0001F600\U0001F600", "\0"s)},
      // Member names are compared after escape decoding.
      {R"({"p\u0061th":"p","\u0061rg":"a"})", Record("p", "a")},
      // Raw UTF-8 and DEL pass through unchanged.
      {"{\"path\":\"C:\\\\\xc3\xbc\\\\\xe2\x82\xac.exe\",\"arg\":\"\xf0\x9f\x98\x80\x7f\"}",
       Record("C:\\\xc3\xbc\\\xe2\x82\xac.exe", "\xf0\x9f\x98\x80\x7f")},
      // Raw bytes of skipped strings are not decoded, so they need not be UTF-8; escapes still
      // have to be well-formed there.
      {"{\"x\":\"\xff\xfe\",\"y\":{\"\xc0\xaf\":[\"\xed\xa0\x80\"]},\"path\":\"p\",\"arg\":\"a\"}",
       Record("p", "a")},
      {R"({"x":"\uD83D\uDE00\n","path":"p","arg":"a"})", Record("p", "a")},

      // --- the body ends early: the position is the body's length ---
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"path")", "EOF while parsing an object at line 1 column 7"},
      {R"({"path" )", "EOF while parsing an object at line 1 column 8"},
      {R"({"path":"p")", "EOF while parsing an object at line 1 column 11"},
      {R"({"path":)", "EOF while parsing a value at line 1 column 8"},
      {R"({"path":"p",)", "EOF while parsing a value at line 1 column 12"},
      {R"({"path":"p)", "EOF while parsing a string at line 1 column 10"},
      {R"({"path":tr)", "EOF while parsing a value at line 1 column 10"},
      {R"({"path":-)", "EOF while parsing a value at line 1 column 9"},
      {R"({"path":1.)", "EOF while parsing a value at line 1 column 10"},
      {R"({"x":1e)", "EOF while parsing a value at line 1 column 7"},
      {R"({"x":1e+)", "EOF while parsing a value at line 1 column 8"},
      {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
      {R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
      {R"({"x":[1,)", "EOF while parsing a value at line 1 column 8"},
      {R"({"x":{)", "EOF while parsing an object at line 1 column 6"},
      {R"({"x":{"a")", "EOF while parsing an object at line 1 column 9"},
      {R"({"x":{"a":)", "EOF while parsing a value at line 1 column 10"},
      {R"({"x":{"a":1)", "EOF while parsing an object at line 1 column 11"},
      {R"({"x":{"a":1,)", "EOF while parsing a value at line 1 column 12"},
      {R"({"x":"\)", "EOF while parsing a string at line 1 column 7"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"(["p")", "EOF while parsing a list at line 1 column 4"},
      {R"(["p",)", "EOF while parsing a value at line 1 column 5"},
      {R"(["p","a")", "EOF while parsing a list at line 1 column 8"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("\)", "EOF while parsing a string at line 1 column 2"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
      {R"("\uD800\)", "EOF while parsing a string at line 1 column 8"},
      {R"("\uD800\uDC)", "EOF while parsing a string at line 1 column 11"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},

      // --- a byte that does not fit: the position is just after it ---
      {R"({"path" "p"})", "expected `:` at line 1 column 9"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"path":"p" "arg":"a"})", "expected `,` or `}` at line 1 column 13"},
      {R"({"path":"p"])", "expected `,` or `}` at line 1 column 12"},
      {R"({"x":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 13"},
      {R"(["p" "a"])", "expected `,` or `]` at line 1 column 6"},
      {R"(["p"})", "expected `,` or `]` at line 1 column 5"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":[1}})", "expected `,` or `]` at line 1 column 8"},
      {"nulx", "expected ident at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
      {R"({"path":nil})", "expected ident at line 1 column 10"},
      {R"(["p",falsy])", "expected ident at line 1 column 10"},
      {"\xef\xbb\xbf{\"path\":\"p\",\"arg\":\"a\"}", "expected value at line 1 column 1"},
      {"}", "expected value at line 1 column 1"},
      {R"({"x":})", "expected value at line 1 column 6"},
      {R"({"path":})", "expected value at line 1 column 9"},
      {R"(["p",+1])", "expected value at line 1 column 6"},
      {R"({"x":.5})", "expected value at line 1 column 6"},
      {R"({"x":'a'})", "expected value at line 1 column 6"},
      {R"([,"a"])", "expected value at line 1 column 2"},
      // Vertical tab and form feed are not whitespace.
      {"\v{}", "expected value at line 1 column 1"},
      {"{\f}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {R"({path:"p"})", "key must be a string at line 1 column 2"},
      {R"({"path":"p",1:2})", "key must be a string at line 1 column 13"},
      {R"({"x":{1:2}})", "key must be a string at line 1 column 7"},
      {R"({"x":{"a":1,b}})", "key must be a string at line 1 column 13"},
      {R"({"path":"p",})", "trailing comma at line 1 column 13"},
      {"{\"path\":\"p\", \n}", "trailing comma at line 2 column 1"},
      {R"(["p",])", "trailing comma at line 1 column 6"},
      {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"x":{"a":1,}})", "trailing comma at line 1 column 13"},
      {R"({"path":"p","arg":"a"} x)", "trailing characters at line 1 column 24"},
      {"{\"path\":\"p\",\"arg\":\"a\"}\n\n  }", "trailing characters at line 3 column 3"},
      {R"(["p","a"]])", "trailing characters at line 1 column 10"},
      {R"(["p","a"] {})", "trailing characters at line 1 column 11"},

      // --- the array form's length and ending ---
      {"[]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"},
      {"[ ]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 3"},
      {R"(["p"])",
       "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"},
      {"[\"p\"\n]",
       "invalid length 1, expected struct StartParams with 2 elements at line 2 column 1"},
      {R"(["p","a","b"])", "trailing characters at line 1 column 10"},
      {R"(["p","a",)", "trailing characters at line 1 column 9"},
      {R"(["p","a", )", "trailing characters at line 1 column 10"},
      {R"(["p","a",,)", "trailing characters at line 1 column 10"},
      {R"(["p","a" x)", "trailing characters at line 1 column 10"},
      {R"(["p","a",])", "trailing comma at line 1 column 10"},
      {"[\"p\",\"a\", \n ]", "trailing comma at line 2 column 2"},

      // --- malformed numbers, wherever they stand ---
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":-a})", "invalid number at line 1 column 7"},
      {R"({"x":1.})", "invalid number at line 1 column 8"},
      {R"({"x":1.e5})", "invalid number at line 1 column 8"},
      {R"({"x":1e})", "invalid number at line 1 column 8"},
      {R"({"x":1e+})", "invalid number at line 1 column 9"},
      {R"({"x":1E-x})", "invalid number at line 1 column 9"},
      {R"({"x":-00})", "invalid number at line 1 column 8"},
      {R"({"path":-.5})", "invalid number at line 1 column 10"},
      {"-01", "invalid number at line 1 column 3"},
      {"00", "invalid number at line 1 column 2"},
      {R"(["p",1.5e])", "invalid number at line 1 column 10"},

      // --- strings: control characters and escapes ---
      {"{\"path\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      // A raw line feed in a string: the position lies just after it, at the start of line 2.
      {"{\"x\":\"\n\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"p\0\":1}"s,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"[\"p\",\"\x1f\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"\"\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {R"({"path":"\x"})", "invalid escape at line 1 column 11"},
      {R"({"x":"\a"})", "invalid escape at line 1 column 8"},
      {R"("\U0041")", "invalid escape at line 1 column 3"},
      {"{\"path\":\"\\\xc3\xa9\"}", "invalid escape at line 1 column 11"},
      {R"({"path":"\u12G4"})", "unexpected end of hex escape at line 1 column 14"},
      {R"({"path":"\u12"})", "unexpected end of hex escape at line 1 column 14"},
      {R"({"x":"\u 123"})", "unexpected end of hex escape at line 1 column 9"},
      {R"({"path":"\uD83D\uDE0G"})", "unexpected end of hex escape at line 1 column 21"},
      // A leading surrogate without its trailing partner: placed after the byte that shows it.
      {R"({"path":"\uD800"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"path":"\uD800x"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"path":"\uD800\n"})", "lone leading surrogate in hex escape at line 1 column 17"},
      {R"({"path":"\uDBFF\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {R"({"path":"\uD800\uD800"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {R"({"x":"\uD800"})", "lone leading surrogate in hex escape at line 1 column 13"},
      // A trailing surrogate on its own is an invalid escape, placed after its last digit.
      {R"({"path":"\uDC00"})", "invalid escape at line 1 column 15"},
      {R"({"x":"\uDFFF"})", "invalid escape at line 1 column 12"},
      {R"({"path":"\uDE00\uD83D"})", "invalid escape at line 1 column 15"},

      // --- decoded strings must be UTF-8; the position is just after the closing quote ---
      {"{\"path\":\"\xff\",\"arg\":\"a\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"path\":\"p\",\"arg\":\"\xc0\xaf\"}", "invalid unicode code point at line 1 column 22"},
      {"{\"path\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 13"},
      {"{\"path\":\"\xf4\x90\x80\x80\"}", "invalid unicode code point at line 1 column 14"},
      {"{\"path\":\"\xe2\x82\"}", "invalid unicode code point at line 1 column 12"},
      {"{\"path\":\"\xbf\"}", "invalid unicode code point at line 1 column 11"},
      // A raw lead byte cannot be completed by an escape after it.
      {"{\"path\":\"\xc3\\u00a9\"}", "invalid unicode code point at line 1 column 17"},
      {"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
      {"[\"\xc3\",\"a\"]", "invalid unicode code point at line 1 column 4"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      // A syntax fault later in the same string comes first.
      {"{\"path\":\"\xff\\q\"}", "invalid escape at line 1 column 12"},

      // --- a document that is not an object or array ---
      {R"("s")", "invalid type: string \"s\", expected struct StartParams at line 1 column 3"},
      {R"("a\"b\\c")",
       "invalid type: string \"a\\\"b\\\\c\", expected struct StartParams at line 1 column 9"},
      {R"("\u00e9\/")",
       "invalid type: string \"\xc3\xa9/\", expected struct StartParams at line 1 column 10"},
      {R"( "\n\t\u0001\u007f" )",
       "invalid type: string \"\\n\\t\\u{1}\\u{7f}\", expected struct StartParams at line 1 column "
       "19"},
      {"true", "invalid type: boolean `true`, expected struct StartParams at line 1 column 4"},
      {"\n false", "invalid type: boolean `false`, expected struct StartParams at line 2 column 6"},
      {"null", "invalid type: null, expected struct StartParams at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct StartParams at line 1 column 1"},
      // Only as far as the kind is known: what follows is not examined.
      {"5 x", "invalid type: integer `5`, expected struct StartParams at line 1 column 1"},
      {"null}", "invalid type: null, expected struct StartParams at line 1 column 4"},
      {"-5", "invalid type: integer `-5`, expected struct StartParams at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected struct StartParams at line 1 column 3"},

      // --- numeric kinds ---
      {"0", "invalid type: integer `0`, expected struct StartParams at line 1 column 1"},
      {"-0", "invalid type: integer `0`, expected struct StartParams at line 1 column 2"},
      {"18446744073709551615",
       "invalid type: integer `18446744073709551615`, expected struct StartParams at line 1 column "
       "20"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected struct StartParams at line "
       "1 column 20"},
      {"-9223372036854775808",
       "invalid type: integer `-9223372036854775808`, expected struct StartParams at line 1 column "
       "20"},
      {"-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e18`, expected struct StartParams at line "
       "1 column 20"},
      {"1e308",
       "invalid type: floating point `1e308`, expected struct StartParams at line 1 column 5"},
      {"1" + std::string(308, '0'),
       "invalid type: floating point `1e308`, expected struct StartParams at line 1 column 309"},
      {"1.7976931348623157e308",
       "invalid type: floating point `1.7976931348623157e308`, expected struct StartParams at line "
       "1 column 22"},
      {"0.1", "invalid type: floating point `0.1`, expected struct StartParams at line 1 column 3"},
      {"1.0", "invalid type: floating point `1.0`, expected struct StartParams at line 1 column 3"},
      {"-0.0",
       "invalid type: floating point `-0.0`, expected struct StartParams at line 1 column 4"},
      {"1e2",
       "invalid type: floating point `100.0`, expected struct StartParams at line 1 column 3"},
      {"1E+2",
       "invalid type: floating point `100.0`, expected struct StartParams at line 1 column 4"},
      {"2.5e-3",
       "invalid type: floating point `0.0025`, expected struct StartParams at line 1 column 6"},
      {"1e15",
       "invalid type: floating point `1000000000000000.0`, expected struct StartParams at line 1 "
       "column 4"},
      {"1e16",
       "invalid type: floating point `1e16`, expected struct StartParams at line 1 column 4"},
      {"0.00001",
       "invalid type: floating point `0.00001`, expected struct StartParams at line 1 column 7"},
      {"0.000001",
       "invalid type: floating point `1e-6`, expected struct StartParams at line 1 column 8"},
      {"5e-324",
       "invalid type: floating point `5e-324`, expected struct StartParams at line 1 column 6"},
      {"-2.2250738585072014e-308",
       "invalid type: floating point `-2.2250738585072014e-308`, expected struct StartParams at "
       "line 1 column 24"},
      // Too small for any double: it reads as zero, keeping its sign.
      {"1e-400",
       "invalid type: floating point `0.0`, expected struct StartParams at line 1 column 6"},
      {"-1e-99999999999999999999",
       "invalid type: floating point `-0.0`, expected struct StartParams at line 1 column 24"},
      {"0." + pad400 + "1",
       "invalid type: floating point `0.0`, expected struct StartParams at line 1 column 403"},
      {"0e99999999999999999999",
       "invalid type: floating point `0.0`, expected struct StartParams at line 1 column 22"},
      // Too large: "number out of range", placed after the number.
      {"1e309", "number out of range at line 1 column 5"},
      {"-1e99999999999999999999", "number out of range at line 1 column 23"},
      {"1" + pad400, "number out of range at line 1 column 401"},
      {"0.001e312", "number out of range at line 1 column 9"},
      {R"({"path":1e309})", "number out of range at line 1 column 13"},
      {R"(["p",-1e400])", "number out of range at line 1 column 11"},

      // --- path or arg that is not a string ---
      {R"({"path":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"path":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"path":"p","arg":null})", "invalid type: null, expected a string at line 1 column 22"},
      {R"({"path":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"arg":false,"path":"p"})",
       "invalid type: boolean `false`, expected a string at line 1 column 12"},
      {R"({"arg":-1.25})",
       "invalid type: floating point `-1.25`, expected a string at line 1 column 12"},
      {"{\"path\":\n\n  5}", "invalid type: integer `5`, expected a string at line 3 column 3"},
      {"{\r\n\"path\":1}", "invalid type: integer `1`, expected a string at line 2 column 8"},
      // Containers are placed at their opening bracket and not read further.
      {R"({"path":[]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"path":[)", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"path":{"a":1}})", "invalid type: map, expected a string at line 1 column 8"},
      {R"(["p",{}])", "invalid type: map, expected a string at line 1 column 5"},
      {R"([["p"],"a"])", "invalid type: sequence, expected a string at line 1 column 1"},
      {R"([1,"a"])", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(["p",null])", "invalid type: null, expected a string at line 1 column 9"},
      // The first fault ends decoding; nothing after it matters.
      {R"({"path":5,"arg":)", "invalid type: integer `5`, expected a string at line 1 column 9"},

      // --- missing and duplicate fields ---
      {"{}", "missing field `path` at line 1 column 2"},
      {"{\n}", "missing field `path` at line 2 column 1"},
      {R"({"arg":"a"})", "missing field `path` at line 1 column 11"},
      {R"({"path":"p"})", "missing field `arg` at line 1 column 12"},
      {R"({"Path":"p","ARG":"a"})", "missing field `path` at line 1 column 22"},
      {R"({"path":"p","ARG":"a"} x)", "missing field `arg` at line 1 column 22"},
      {R"({"path":"p","path":)", "duplicate field `path` at line 1 column 18"},
      {R"({"path":"p","path":5})", "duplicate field `path` at line 1 column 18"},
      {R"({"path":"p","path")", "duplicate field `path` at line 1 column 18"},
      {R"({"arg":"a","arg")", "duplicate field `arg` at line 1 column 16"},
      {R"({"path":"p","arg":"a","arg":"b"})", "duplicate field `arg` at line 1 column 27"},
      {R"({"path":"p","p\u0061th":1})", "duplicate field `path` at line 1 column 23"},
      {"{\"path\":\"p\",\n\"path\"", "duplicate field `path` at line 2 column 6"},
  });
}

// Depth costs no stack: containers nested millions deep are decoded without recursion.
TEST(DecodeStartParams, DeepNesting) {
  constexpr std::size_t kDepth = 10'000'000;
  // No closers are needed, since both bodies built from this string must be refused before a
  // closer would matter.
  const std::string opens(kDepth, '[');
  // The first bracket opens the array form and the second stands where path should be a string.
  // The column of a refused container counts the bytes before its bracket, here just 1. Decoding
  // ends there, so it is the next check, not this one, that really goes deep.
  EXPECT_EQ(Show(decode_start_params(opens)),
            Show("invalid type: sequence, expected a string at line 1 column 1"));
  // As the value of an unknown member, the brackets are skipped rather than refused, so each level
  // has to be tracked. The body is 5 bytes of {"x": plus 10,000,000 brackets, and a fault at the
  // end of input is placed at the body's length, 10,000,005. It names a list because the innermost
  // open container is an array.
  EXPECT_EQ(Show(decode_start_params(R"({"x":)" + opens)),
            Show("EOF while parsing a list at line 1 column 10000005"));

  constexpr std::size_t kRoundTrip = 1'000'000;
  // Balanced, 2,000,000 bytes long. Behind the 5-byte prefix it ends at byte 2,000,005, and the
  // columns expected below are counted from there.
  const std::string nested = std::string(kRoundTrip, '[') + std::string(kRoundTrip, ']');
  // After the last closer the decoder must be back in the outer object and still read path and
  // arg. With one closer missing, the nesting ends at byte 2,000,004, the comma is byte 2,000,005
  // and "path" takes the next six as an array element, so the colon at 2,000,012 is the byte that
  // doesn't fit. With one closer extra, the misfit is the very next byte, 2,000,006.
  EXPECT_EQ(Show(decode_start_params(R"({"x":)" + nested + R"(,"path":"p","arg":"a"})")),
            Show(Record("p", "a")));
  // One closer short: the members that follow are read as elements of the outermost array.
  EXPECT_EQ(Show(decode_start_params(R"({"x":)" + nested.substr(0, nested.size() - 1) +
                                     R"(,"path":"p","arg":"a"})")),
            Show("expected `,` or `]` at line 1 column 2000012"));
  // One closer too many: it stands where the object needs a comma.
  EXPECT_EQ(Show(decode_start_params(R"({"x":)" + nested + R"(]})")),
            Show("expected `,` or `}` at line 1 column 2000006"));
}

// Alternating arrays and objects, deeper than one machine word of nesting record, must close in
// the right order; the wrong closer is caught at its exact place.
TEST(DecodeStartParams, MixedNestingClosesInOrder) {
  // With every third level an object, there are 334 objects and 666 arrays. A cycle of three never
  // lines up with a word of 32 or 64 levels, so a nesting record that reused or misplaced a word
  // would expect the wrong closer somewhere.
  constexpr std::size_t kLevels = 1000;
  std::string opening = R"({"x":)";
  std::vector<char> closers;
  for (std::size_t level = 0; level < kLevels; ++level) {
    if (level % 3 == 0) {
      // An object level needs a member name before its value and so adds 5 bytes, against 1 for an
      // array. Each branch must push the closer that matches what it opened, or the valid document
      // below would be refused.
      opening += R"({"k":)";
      closers.push_back('}');
    } else {
      opening += '[';
      closers.push_back(']');
    }
  }
  // The innermost level, 999, is an object waiting for a value after its colon, so closing it at
  // once would be a fault. The digit also completes opening at 5 + 334 * 5 + 666 + 1 = 2342 bytes.
  opening += "0";
  // Closers were collected from the outside in and must be written from the inside out, hence the
  // reverse iterators. closing[0] belongs to level 999 and the last character to level 0.
  std::string closing(closers.rbegin(), closers.rend());
  // Begins with a comma because it continues the outer object right after the skipped value of x,
  // and its final brace closes that object.
  const std::string members = R"(,"path":"p","arg":"a"})";

  // Confirms that the unchanged document is accepted, so the refusal further down can only come
  // from the one swapped character.
  EXPECT_EQ(Show(decode_start_params(opening + closing + members)), Show(Record("p", "a")));

  // Swap the 701st closer (counted from the innermost) for the other kind.
  std::string wrong = closing;
  // An index from 0, so 700 closers are consumed correctly first. It belongs to level 999 - 700 =
  // 299, and 299 % 3 is 2, which makes that level an array.
  const std::size_t at = 700;
  const char expected_closer = wrong[at];
  wrong[at] = expected_closer == '}' ? ']' : '}';
  // The message names the closer that the open container needs, not the one found. Taking it from
  // the original character keeps the check right if the index or the nesting pattern changes; at
  // index 700 it is the bracket form.
  const std::string fault = expected_closer == '}' ? "expected `,` or `}`" : "expected `,` or `]`";
  // The fault lies just after the wrong closer. The bytes before it are opening and the 700 good
  // closers, so the column is 2342 + 700 + 1 = 3043.
  EXPECT_EQ(Show(decode_start_params(opening + wrong + members)),
            Show(fault + " at line 1 column " + std::to_string(opening.size() + at + 1)));
}

// Covers strings far longer than any table row, one that needs no decoding and one that mixes raw
// bytes with escapes all the way through. Show doesn't shorten its values, so a mismatch here
// prints megabytes of text.
TEST(DecodeStartParams, LongStrings) {
  const std::string long_path(3'000'000, 'p');
  std::string long_arg;
  // Each pass adds four bytes to the body: a raw two-byte UTF-8 character, then a backslash and
  // the letter n. The doubled backslash leaves the escape for the decoder to resolve. The total is
  // 800,000 bytes, with no run of plain bytes longer than two.
  for (int k = 0; k < 200'000; ++k) long_arg += "\xc3\xa9\\n";
  std::string decoded_arg;
  // The same sequence after decoding, with a real line feed in place of the escape: three bytes a
  // pass, 600,000 in total. A byte lost or doubled at any switch between raw text and escape would
  // break the comparison.
  for (int k = 0; k < 200'000; ++k) decoded_arg += "\xc3\xa9\n";

  // Long_path and long_arg are pasted between the quotes without further escaping, which works
  // only because neither holds a quote, a control character or a stray backslash.
  EXPECT_EQ(
      Show(decode_start_params(R"({"path":")" + long_path + R"(","arg":")" + long_arg + R"("})")),
      Show(Record(long_path, decoded_arg)));
}

}  // namespace
}  // namespace qh::protocol
