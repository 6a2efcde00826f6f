/*
 * Checks conversions between response bytes, UTF-16 units and UTF-8 text with tables of literal
 * inputs and results. DecodeUtf8Units is loose about lead bytes but gives nothing when a
 * continuation is missing, and ResponseBytesToText then returns the raw bytes. WidenNarrowText and
 * NarrowWideText are strict and put U+FFFD in place of what they cannot convert. Each table has a
 * case struct, a printer, a fixture and one parameterized test, and a last test joins the two
 * strict directions.
 */
#include "recognition/text_codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace ocrdesk {
namespace {

using namespace std::string_literals;

struct UnitsCase {
  std::string name;
  std::string bytes;
  std::optional<std::u16string> units; // nullopt: the rules fail
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Printing the name alone keeps malformed bytes out of the test output.
void PrintTo(const UnitsCase& c, std::ostream* os) {
  *os << c.name;
}

class DecodeUtf8UnitsTable : public ::testing::TestWithParam<UnitsCase> {};

TEST_P(DecodeUtf8UnitsTable, GivesUnitsOrNothing) {
  const auto& c = GetParam();
  // A failed decode is expected as an empty string, so nullopt in the table marks the reason,
  // while the comparison itself cannot tell it from empty input.
  EXPECT_EQ(DecodeUtf8Units(c.bytes), c.units.value_or(u""));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DecodeUtf8UnitsTable,
    ::testing::Values(UnitsCase{"Empty", "", u""}, UnitsCase{"Ascii", "Az~\x7F", u"Az~\x7F"},
                      UnitsCase{"ZeroByte", "a\0b"s, u"a\0b"s}, UnitsCase{"TwoByte", "\xC3\xA9", u"\u00E9"},
                      UnitsCase{"OverlongPairIsA", "\xC1\x81", u"A"},
                      UnitsCase{"OverlongZero", "\xC0\x80", u"\0"s},
                      UnitsCase{"Lead80IsTwoByte", "\x80\x80", u"\0"s},
                      UnitsCase{"Lead9FIsTwoByte", "\x9F\xBF", u"\u07FF"},
                      UnitsCase{"LeadA0IsThreeByte", "\xA0\x80\x80", u"\0"s},
                      UnitsCase{"LeadBFIsThreeByte", "\xBF\xBF\xBF", u"\uFFFF"},
                      UnitsCase{"ThreeByteChinese", "\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
                      UnitsCase{"SurrogateTakenAsUnit", "\xED\xA0\x80", std::u16string(1, char16_t{0xD800})},
                      UnitsCase{"SurrogatesNotPaired", "\xED\xA0\x80\xED\xB0\x80",
                                std::u16string{char16_t{0xD800}, char16_t{0xDC00}}},
                      UnitsCase{"LeadF0IsThreeByte", "\xF0\x80\x80", u"\0"s},
                      UnitsCase{"LeadF8IsThreeByte", "\xF8\x88\x80", u"\u8200"},
                      UnitsCase{"LeadFFIsThreeByte", "\xFF\xBF\xBF", u"\uFFFF"},
                      UnitsCase{"FourByteFollowedByContinuations", "\xF0\x9F\x98\x80\x80",
                                std::u16string{u'\u07D8', u'\0'}},
                      UnitsCase{"CutAfterTwoOfThree", "\xE6\x97", std::nullopt},
                      UnitsCase{"LoneLeadAtEnd", "\xE6", std::nullopt},
                      UnitsCase{"TwoByteLeadAtEnd", "ok\xC3", std::nullopt},
                      UnitsCase{"LoneContinuationAtEnd", "\x80", std::nullopt},
                      UnitsCase{"SecondNotContinuation", "\xC3\x41", std::nullopt},
                      UnitsCase{"ThreeByteSecondNotContinuation", "\xE6\x41\xA5", std::nullopt},
                      UnitsCase{"ThreeByteThirdNotContinuation", "\xE6\x97\x41", std::nullopt},
                      UnitsCase{"FourByteThenQuote", "\xF0\x9F\x98\x80\"", std::nullopt},
                      UnitsCase{"FailureDropsEarlierUnits", "long text before \xE6", std::nullopt}),
    [](const auto& info) { return info.param.name; });

struct TextCase {
  std::string name;
  std::string bytes;
  // Expected bytes: either the decoded units written as UTF-8, or the input unchanged when
  // decoding fails.
  std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.name;
}

class ResponseText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ResponseText, NarrowOrRaw) {
  EXPECT_EQ(ResponseBytesToText(GetParam().bytes), GetParam().text);
}

// C1 81 decodes to (1 << 6) | 1 = 0x41 and comes out as A, whereas a sequence cut short leaves the
// whole input as it was. The quoted four-byte character survives only through that raw path. ED A0
// BD ED B8 80 decodes to D83D DE00, a valid pair, which narrows to one four-byte character.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseText,
    ::testing::Values(TextCase{"Empty", "", ""}, TextCase{"Ascii", "{\"msg\":\"x\"}", "{\"msg\":\"x\"}"},
                      TextCase{"Chinese", "\xE8\xAF\x86\xE5\x88\xAB", "\xE8\xAF\x86\xE5\x88\xAB"},
                      TextCase{"OverlongBecomesA", "x\xC1\x81y", "xAy"},
                      TextCase{"CutOffKeptRaw", "ab\xE6\x97", "ab\xE6\x97"},
                      TextCase{"LoneLeadKeptRaw", "ab\xE6", "ab\xE6"},
                      TextCase{"FourByteKeptRaw", "\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\""},
                      // Units the narrow set cannot hold come out replaced, not dropped.
                      TextCase{"LoneSurrogateReplaced", "a\xED\xA0\x80z", "a\xEF\xBF\xBDz"},
                      TextCase{"SurrogateUnitsFormOneCharacter", "\xED\xA0\xBD\xED\xB8\x80",
                               "\xF0\x9F\x98\x80"},
                      TextCase{"ZeroUnitIsText", "\x80\x80", "\0"s}),
    [](const auto& info) { return info.param.name; });

struct WidenCase {
  std::string name;
  std::string narrow;
  std::u16string wide;
};

void PrintTo(const WidenCase& c, std::ostream* os) {
  *os << c.name;
}

class WidenNarrow : public ::testing::TestWithParam<WidenCase> {};

TEST_P(WidenNarrow, StrictWithReplacement) {
  EXPECT_EQ(WidenNarrowText(GetParam().narrow), GetParam().wide);
}

// The number of replacements is part of the expectation: a cut but so far valid E6 97 gives one,
// while C1 81, an encoded surrogate and a value above U+10FFFF give one for each byte. The literal
// before A is split because a \x escape takes in every hex digit that follows it.
INSTANTIATE_TEST_SUITE_P(
    Cases, WidenNarrow,
    ::testing::Values(WidenCase{"Ascii", "ab", u"ab"}, WidenCase{"Chinese", "\xE6\x97\xA5", u"\u65E5"},
                      WidenCase{"Astral", "\xF0\x9F\x98\x80", u"\U0001F600"},
                      WidenCase{"Largest", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
                      WidenCase{"OverlongRejected", "\xC1\x81", u"\uFFFD\uFFFD"},
                      WidenCase{"Truncated", "\xE6\x97", u"\uFFFD"},
                      WidenCase{"TruncatedThenAscii",
                                "\xE6\x97"
                                "A",
                                u"\uFFFDA"},
                      WidenCase{"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
                      WidenCase{"AboveUnicode", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                      WidenCase{"RawFourByteThenQuote", "\xF0\x9F\x98\x80\"", u"\U0001F600\""}),
    [](const auto& info) { return info.param.name; });

struct NarrowCase {
  std::string name;
  std::u16string wide;
  std::string narrow;
};

void PrintTo(const NarrowCase& c, std::ostream* os) {
  *os << c.name;
}

// Covers the way back, where only surrogates without a partner have no UTF-8 form.
class NarrowWide : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(NarrowWide, Utf8WithReplacement) {
  EXPECT_EQ(NarrowWideText(GetParam().wide), GetParam().narrow);
}

// A high surrogate followed by x is replaced alone and the x is kept. A low before a high is not a
// pair, so each gets its own EF BF BD. The zero case needs the s suffix, since a plain literal
// would end at the zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, NarrowWide,
    ::testing::Values(NarrowCase{"Zero", u"\0"s, "\0"s},
                      NarrowCase{"TwoByteEdges", u"\u0080\u07FF", "\xC2\x80\xDF\xBF"},
                      NarrowCase{"ThreeByte", u"\u65E5\uFFFF", "\xE6\x97\xA5\xEF\xBF\xBF"},
                      NarrowCase{"Pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
                      NarrowCase{"LoneHigh", std::u16string{char16_t{0xD83D}, u'x'}, "\xEF\xBF\xBDx"},
                      NarrowCase{"LoneLow", std::u16string(1, char16_t{0xDE00}), "\xEF\xBF\xBD"},
                      NarrowCase{"Reversed", std::u16string{char16_t{0xDE00}, char16_t{0xD83D}},
                                 "\xEF\xBF\xBD\xEF\xBF\xBD"},
                      NarrowCase{"HighAtEnd", std::u16string{u'a', char16_t{0xD83D}}, "a\xEF\xBF\xBD"}),
    [](const auto& info) { return info.param.name; });

// Holds for well-formed text only: a cut E6 97 would come back as EF BF BD. The sample mixes one-
// to four-byte characters, line ends and a final zero byte, which must not end the text early.
TEST(NarrowCodec, WellFormedTextSurvivesTheRoundTrip) {
  const std::string text =
      "plain \xE8\xAF\x86\xE5\x88\xAB \xF0\x9F\x98\x80 \xC3\xA9\r\n"s + std::string(1, '\0');
  EXPECT_EQ(NarrowWideText(WidenNarrowText(text)), text);
}

} // namespace
} // namespace ocrdesk
