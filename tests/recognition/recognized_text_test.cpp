/*
 * Pins down how a raw service reply becomes the text shown to the user. When the reply contains
 * the success marker, parses, and holds an array at data.words_result, each element gives one line
 * ended by CRLF; otherwise the reply comes back unchanged. Two tables feed one parameterised test,
 * one for each of these outcomes, and the single tests after them cover broken Unicode, nesting
 * depth and long results. The last test checks the flag by which ShowReply tells the two outcomes
 * apart.
 */
#include "recognition/recognition.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace ocrdesk {
namespace {

using namespace std::string_literals;

// A row passes when RecognizedText turns reply into exactly text, CRLFs included.
struct ReplyCase {
  std::string name;
  std::string reply;
  std::string text;
};

// Prints the row's name in place of a byte dump of the struct; it must stay in the same namespace
// as ReplyCase to be found.
void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << c.name;
}

// Both tables below instantiate this suite, and their prefixes keep the test names apart.
class RecognizedTextTable : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(RecognizedTextTable, GivesTheShownText) {
  EXPECT_EQ(RecognizedText(GetParam().reply), GetParam().text);
}

// Wraps the elements of data.words_result in a successful reply.
std::string SuccessReply(const std::string& elements) {
  // words_result_num stays 1 however many elements are passed. Rows with none or two still give
  // the right number of lines, so the count in the reply must not be relied on.
  return R"({"msg":"success","data":{"words_result_num":1,"words_result":[)" + elements + "]}}";
}

// An element without usable words still yields an empty line, so lines and elements stay in step.
// Integers that fit 64 bits are written exactly; others go through a double with 15 significant
// digits, so 18446744073709551615 stays whole and the next integer becomes 1.84467440737096e+19.
// Likewise 0.1234567890123449 has 16 digits and rounds to 0.123456789012345. Strings are
// unescaped, while arrays and objects are written back as compact JSON in which "/" becomes "\/"
// but line breaks and tabs stay raw.
INSTANTIATE_TEST_SUITE_P(
    Lines, RecognizedTextTable,
    ::testing::Values(
        ReplyCase{"TwoLines", SuccessReply(R"({"words":"A"},{"words":"B"})"), "A\r\nB\r\n"},
        ReplyCase{"EmptyArray", SuccessReply(""), ""},
        ReplyCase{"Number12", SuccessReply(R"({"words":12})"), "12\r\n"},
        ReplyCase{"Null", SuccessReply(R"({"words":null})"), "null\r\n"},
        ReplyCase{"Booleans", SuccessReply(R"({"words":true},{"words":false})"), "true\r\nfalse\r\n"},
        ReplyCase{"MissingWords", SuccessReply(R"({"word":"x"},{"words":"y"})"), "\r\ny\r\n"},
        ReplyCase{"NotObjects", SuccessReply(R"("s",7,true,null,["words"])"), "\r\n\r\n\r\n\r\n\r\n"},
        ReplyCase{"NegativeInteger", SuccessReply(R"({"words":-45})"), "-45\r\n"},
        ReplyCase{"Int64Edges",
                  SuccessReply(R"({"words":-9223372036854775808},{"words":9223372036854775807})"),
                  "-9223372036854775808\r\n9223372036854775807\r\n"},
        ReplyCase{"Uint64Max", SuccessReply(R"({"words":18446744073709551615})"), "18446744073709551615\r\n"},
        ReplyCase{"BeyondUint64", SuccessReply(R"({"words":18446744073709551616})"),
                  "1.84467440737096e+19\r\n"},
        ReplyCase{"BelowInt64", SuccessReply(R"({"words":-9223372036854775809})"),
                  "-9.22337203685478e+18\r\n"},
        ReplyCase{"Fraction", SuccessReply(R"({"words":1.5},{"words":-0.25},{"words":2.0})"),
                  "1.5\r\n-0.25\r\n2\r\n"},
        ReplyCase{"FifteenDigits",
                  SuccessReply(R"({"words":0.1234567890123456789},{"words":3.14159265358979323})"),
                  "0.123456789012346\r\n3.14159265358979\r\n"},
        ReplyCase{"Exponents", SuccessReply(R"({"words":1e20},{"words":1.5E-7},{"words":1e2})"),
                  "1e+20\r\n1.5e-07\r\n100\r\n"},
        ReplyCase{"ZeroWithManyFractionDigits", SuccessReply(R"({"words":0.0000000000000000000000000000})"),
                  "0\r\n"},
        ReplyCase{"LongMantissa",
                  SuccessReply(R"({"words":1.00000000000000000000000000000000000000000000000001})"), "1\r\n"},
        ReplyCase{"Underflow", SuccessReply(R"({"words":1e-400},{"words":-2.5e-999})"), "0\r\n-0\r\n"},
        ReplyCase{"RoundsAtTheFifteenthDigit",
                  SuccessReply(R"({"words":0.1234567890123449},{"words":1234567890123456789.0})"),
                  "0.123456789012345\r\n1.23456789012346e+18\r\n"},
        ReplyCase{"Escapes", SuccessReply(R"({"words":"a\"b\\c\/d\ne\tf\u0041\u8bc6"})"),
                  "a\"b\\c/d\ne\tfA\xE8\xAF\x86\r\n"},
        ReplyCase{"EscapedPair", SuccessReply(R"({"words":"\ud83d\ude00"})"), "\xF0\x9F\x98\x80\r\n"},
        ReplyCase{"Chinese", SuccessReply("{\"words\":\"\xE8\xAF\x86\xE5\x88\xAB\xE7\xBB\x93\xE6\x9E\x9C\"}"),
                  "\xE8\xAF\x86\xE5\x88\xAB\xE7\xBB\x93\xE6\x9E\x9C\r\n"},
        ReplyCase{"NestedArray", SuccessReply(R"({"words":[1, "x/y", [true, null], 2.5]})"),
                  "[1,\"x\\/y\",[true,null],2.5]\r\n"},
        ReplyCase{
            "NestedObject",
            SuccessReply(R"({"words":{ "a" : "q\"\\", "b/c": {"d": [] , "e":{}}, "f":"line1\nline2\t" }})"),
            "{\"a\":\"q\\\"\\\\\",\"b\\/c\":{\"d\":[],\"e\":{}},\"f\":\"line1\nline2\t\"}\r\n"},
        ReplyCase{"EmptyWords", SuccessReply(R"({"words":""})"), "\r\n"},
        ReplyCase{"ZeroCharacterKept", SuccessReply(R"({"words":"a\u0000b"})"), "a\0b\r\n"s},
        ReplyCase{"FirstRepeatedMemberCounts", SuccessReply(R"({"words":"first","words":"second"})"),
                  "first\r\n"},
        ReplyCase{"WhitespaceAround", " \r\n\t" + SuccessReply(R"({"words":"A"})") + "\n", "A\r\n"},
        ReplyCase{"TextAfterTheValueIgnored", SuccessReply(R"({"words":"A"})") + "garbage{", "A\r\n"},
        ReplyCase{"CommentsAndTrailingCommas",
                  R"({"msg":"success", /* note */ "data":{"words_result":[{"words":"A",},],},} // end)",
                  "A\r\n"},
        // The marker counts wherever it stands, also nested, whatever msg says.
        ReplyCase{"MarkerNested",
                  R"({"msg":"error","data":{"inner":{"msg":"success"},"words_result":[{"words":"N"}]}})",
                  "N\r\n"},
        ReplyCase{"MarkerInsideAnElement",
                  R"({"data":{"words_result":[{"words":"S","msg":"success"}]},"msg":"failure"})", "S\r\n"}),
    [](const auto& info) { return info.param.name; });

// The marker is matched as literal text in the raw reply, so one blank after the colon or a
// capital S is enough to miss it. Finding it is not sufficient either: the reply must also parse
// and have an object at data with an array at words_result, names matched by case. A number too
// large for a double, such as 1e400, spoils the whole reply, whereas the tiny 1e-400 in the table
// above merely becomes 0.
INSTANTIATE_TEST_SUITE_P(
    ShownAsItCame, RecognizedTextTable,
    ::testing::Values(
        ReplyCase{"EmptyReply", "", ""},
        ReplyCase{"NoMarker", R"({"msg":"error","data":{"words_result":[{"words":"A"}]}})",
                  R"({"msg":"error","data":{"words_result":[{"words":"A"}]}})"},
        ReplyCase{"MarkerWithBlank", R"({"msg": "success","data":{"words_result":[{"words":"A"}]}})",
                  R"({"msg": "success","data":{"words_result":[{"words":"A"}]}})"},
        ReplyCase{"MarkerOtherCase", R"({"msg":"Success","data":{"words_result":[]}})",
                  R"({"msg":"Success","data":{"words_result":[]}})"},
        ReplyCase{"HtmlErrorPage", "<html><body>404 Not Found</body></html>",
                  "<html><body>404 Not Found</body></html>"},
        ReplyCase{"MarkerButNotJson", R"(<p>"msg":"success"</p>)", R"(<p>"msg":"success"</p>)"},
        ReplyCase{"MarkerButCutOff", R"({"msg":"success","data":{"words_result":[{"words":"A"})",
                  R"({"msg":"success","data":{"words_result":[{"words":"A"})"},
        ReplyCase{"NoWordsResult", R"({"msg":"success","data":{}})", R"({"msg":"success","data":{}})"},
        ReplyCase{"NoData", R"({"msg":"success"})", R"({"msg":"success"})"},
        ReplyCase{"DataNotObject", R"({"msg":"success","data":[{"words_result":[]}]})",
                  R"({"msg":"success","data":[{"words_result":[]}]})"},
        ReplyCase{"WordsResultNotArray", R"({"msg":"success","data":{"words_result":{"words":"A"}}})",
                  R"({"msg":"success","data":{"words_result":{"words":"A"}}})"},
        ReplyCase{"TopLevelArray", R"([{"msg":"success"}])", R"([{"msg":"success"}])"},
        ReplyCase{"NumberBeyondDouble", SuccessReply(R"({"words":1e400})"),
                  SuccessReply(R"({"words":1e400})")},
        ReplyCase{"MemberNameCaseMatters", R"({"msg":"success","Data":{"words_result":[{"words":"A"}]}})",
                  R"({"msg":"success","Data":{"words_result":[{"words":"A"}]}})"}),
    [](const auto& info) { return info.param.name; });

TEST(RecognizedText, LoneLowSurrogateEscapeComesOutReplaced) {
  // It cannot be written in UTF-8: a replacement character takes its place.
  for (const char* escape : {"\\udc00", "\\uDFAA"}) {
    const std::string reply = SuccessReply(std::string(R"({"words":"a)") + escape + R"(b"})");
    // EF BF BD is U+FFFD in UTF-8. The literal is split because b is a hex digit and would
    // otherwise be read as part of the \xBD escape.
    EXPECT_EQ(RecognizedText(reply), "a\xEF\xBF\xBD"
                                     "b\r\n")
        << escape;
  }
}

TEST(RecognizedText, LoneHighSurrogateEscapeIsBeyondTheReader) {
  // The reader refuses a high surrogate escape without its low half, so the
  // reply counts as not parsing.
  const std::string reply = SuccessReply(R"({"words":"a\ud800b"})");
  EXPECT_EQ(RecognizedText(reply), reply);
}

TEST(RecognizedText, InvalidUtf8InTheReplyIsReplacedNotDropped) {
  // E6 97 starts a three-byte character whose last byte is missing. The pair becomes one
  // replacement character, and the quote after it must survive, or the string would never end and
  // the reply would not parse.
  const std::string reply = "{\"msg\":\"success\",\"data\":{\"words_result\":[{\"words\":\"x\xE6\x97\"}]}}";
  EXPECT_EQ(RecognizedText(reply), "x\xEF\xBF\xBD\r\n");
}

TEST(RecognizedText, DeepNestingWithinTheLimitIsWrittenOut) {
  // Compact JSON is written back as it was read, so the same string serves as input and as
  // expected text.
  const std::string nested = std::string(100, '[') + "1" + std::string(100, ']');
  EXPECT_EQ(RecognizedText(SuccessReply(R"({"words":)" + nested + "}")), nested + "\r\n");
}

TEST(RecognizedText, NestingBeyondTheLimitIsShownAsItCame) {
  // 100000 open brackets would exhaust the stack of an unbounded recursive parser. Reaching the
  // limit has to count as a failed parse, so the reply is returned whole.
  const std::string reply =
      SuccessReply(R"({"words":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
  EXPECT_EQ(RecognizedText(reply), reply);
}

TEST(RecognizedText, ManyLinesKeepTheirOrder) {
  std::string elements;
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    // The comma goes before each element but the first, and the number in the text would reveal
    // lines that are lost or swapped.
    elements += (i ? "," : "") + std::string(R"({"words":"line )") + std::to_string(i) + "\"}";
    expected += "line " + std::to_string(i) + "\r\n";
  }
  EXPECT_EQ(RecognizedText(SuccessReply(elements)), expected);
}

// Only a reply read as lines counts as recognised text (the program copies nothing else); the same
// text shown as the reply came does not.
TEST(ShowReply, OnlyLinesReadFromTheReplyCountAsRecognised) {
  EXPECT_TRUE(ShowReply(SuccessReply(R"({"words":"A"})")).recognized);
  // An empty array gives empty text and still counts as recognised, while the empty reply below
  // gives the same text and does not. The flag therefore cannot be worked out from the text.
  EXPECT_TRUE(ShowReply(SuccessReply("")).recognized);
  EXPECT_FALSE(ShowReply(R"({"msg":"图片太大"})").recognized);
  EXPECT_FALSE(ShowReply("").recognized);
  // The marker alone does not set the flag; the reply has to parse as well.
  EXPECT_FALSE(ShowReply(R"("msg":"success" but no JSON)").recognized);
  const std::string deep = SuccessReply(R"({"words":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
  const ShownReply shown = ShowReply(deep);
  EXPECT_FALSE(shown.recognized);
  // Even when nothing was recognised, the caller still receives the full reply to show.
  EXPECT_EQ(shown.text, deep);
}

} // namespace
} // namespace ocrdesk
