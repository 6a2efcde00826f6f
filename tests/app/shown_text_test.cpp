#include "shown_text.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ocrdesk {
namespace {

// What Memo1 showed of a reply before it had bounds, and what it must still show within them.
QString Whole(const std::string& utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

ShownTextLimits Small(qsizetype breaks, qsizetype lineLength, qsizetype units, qsizetype step = 1 << 16) {
  ShownTextLimits limits;
  limits.maxLineBreaks = breaks;
  limits.maxLineLength = lineLength;
  limits.maxUnits = units;
  limits.decodeStep = step;
  return limits;
}

// The reply's text within the limits is shown as it always was, wherever the pieces decoded one at
// a time happen to end: malformed and cut-short sequences are replaced as decoding it whole does.
TEST(TextToShow, WithinTheLimitsIsTheWholeTextWhereverDecodingPauses) {
  const std::vector<std::pair<const char*, std::string>> replies = {
      {"recognised lines", "第一行\r\nsecond line\r\n"},
      {"empty", ""},
      {"lone CR, CR CR LF, CR at the end", "a\rb\r\r\nc\r"},
      {"LF without CR", "a\nb\n\n"},
      {"byte-order mark at the start and inside", "\xEF\xBB\xBFx\xEF\xBB\xBFy"},
      {"four-byte characters", "\xF0\x9F\x98\x80 \xF0\xA0\x80\x80\r\n"},
      {"lead bytes cut short before ASCII", "a\xE4\xB8" "b\xF0\x9F" "c\xF0" "d\xE4"},
      {"lead bytes cut short before a line break", "\xF0\x41\x0A\xE4\x0A\xC3\r\n"},
      {"stray continuation bytes", "\x80\xBF\xBFz\x80"},
      {"bytes no sequence starts with", "\xC0\xC1\xF5\xFF\xFE"},
      {"overlong and surrogate forms", "\xC0\xAF\xE0\x80\xAF\xED\xA0\x80\xF4\x90\x80\x80"},
      {"a run of lead bytes", std::string(40, '\xE4') + "tail"},
      {"cut short at the very end", "end\xF0\x9F\x98"},
      {"NUL bytes", std::string("a\0b\0", 4)},
  };
  const ShownTextLimits roomy = Small(1000, 1000, 100000);
  for (const auto& [name, reply] : replies) {
    for (qsizetype step : {1, 2, 3, 5, 7, 65536}) {
      ShownTextLimits limits = roomy;
      limits.decodeStep = step;
      const ShownText shown = TextToShow(reply, limits);
      EXPECT_EQ(shown.text, Whole(reply)) << name << ", pieces of " << step;
      EXPECT_FALSE(shown.cut) << name;
      EXPECT_FALSE(shown.split) << name;
    }
  }
}

TEST(TextToShow, LongLinesGoOnOverSeveralShownLinesWithANote) {
  struct Case {
    const char* name;
    QString reply;
    QString body; // what follows the note's line
    bool split;
  };
  const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80"); // one character, two units
  const std::vector<Case> cases = {
      {"exactly the length", QStringLiteral("abcd\r\nefgh"), QStringLiteral("abcd\nefgh"), false},
      {"one over", QStringLiteral("abcde\r\nx"), QStringLiteral("abcd\ne\nx"), true},
      {"three shown lines", QStringLiteral("abcdefghij"), QStringLiteral("abcd\nefgh\nij"), true},
      {"a pair is not parted at the end of a line", QStringLiteral("abc") + pair + QStringLiteral("d"),
       QStringLiteral("abc") + pair + QStringLiteral("\nd"), true},
  };
  for (const Case& c : cases) {
    const ShownText shown = TextToShow(c.reply.toStdString(), Small(100, 4, 1000));
    EXPECT_EQ(shown.split, c.split) << c.name;
    EXPECT_FALSE(shown.cut) << c.name;
    const QString body = c.split ? shown.text.section(u'\n', 1) : shown.text;
    EXPECT_EQ(body, c.body) << c.name << ": " << shown.text.toStdString();
    if (c.split) {
      EXPECT_TRUE(shown.text.startsWith(QStringLiteral("【超过 4 个字的行分成了几行显示】\n"))) << c.name;
    }
  }
}

TEST(TextToShow, TheStartIsShownUpToTheLimitsWithANote) {
  struct Case {
    const char* name;
    std::string reply;
    ShownTextLimits limits;
    QString body;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"every line break allowed", "1\r\n2\r\n3\r\n", Small(3, 100, 1000), QStringLiteral("1\n2\n3\n"), false},
      {"one break too many", "1\r\n2\r\n3\r\n4\r\n5", Small(3, 100, 1000), QStringLiteral("1\n2\n3\n4"), true},
      {"a last break too many", "1\n2\n3\n\n", Small(3, 100, 1000), QStringLiteral("1\n2\n3\n"), true},
      {"exactly the units", "abc\nde", Small(10, 100, 6), QStringLiteral("abc\nde"), false},
      {"one unit over", "abc\ndef", Small(10, 100, 6), QStringLiteral("abc\nde"), true},
      {"a CR held at the limit", "abcdef\r", Small(10, 100, 6), QStringLiteral("abcdef"), true},
      {"split breaks count too", "abcdefgh", Small(1, 3, 100), QStringLiteral("abc\ndef"), true},
  };
  for (const Case& c : cases) {
    const ShownText shown = TextToShow(c.reply, c.limits);
    EXPECT_EQ(shown.cut, c.cut) << c.name;
    if (!c.cut) {
      EXPECT_EQ(shown.text, c.body) << c.name;
      continue;
    }
    EXPECT_TRUE(shown.text.startsWith(QStringLiteral("【回复太长，只显示了开头："))) << c.name;
    EXPECT_EQ(shown.text.section(u'\n', 1), c.body) << c.name << ": " << shown.text.toStdString();
  }
}

// The replies that froze the window: what is shown stays within the limits, decoded from the start
// of the reply only.
TEST(TextToShow, HugeRepliesAreBoundedByTheDefaultLimits) {
  const ShownTextLimits limits;
  const std::string oneLine(1 << 20, 'x');
  const ShownText line = TextToShow(oneLine);
  EXPECT_TRUE(line.cut);
  EXPECT_TRUE(line.split);
  EXPECT_LE(line.text.size(), limits.maxUnits + 100);
  const QStringList shownLines = line.text.split(u'\n');
  for (qsizetype i = 1; i < shownLines.size(); ++i) ASSERT_LE(shownLines[i].size(), limits.maxLineLength) << i;

  const std::string newlines(20'000'000, '\n');
  const ShownText breaks = TextToShow(newlines);
  EXPECT_TRUE(breaks.cut);
  EXPECT_FALSE(breaks.split);
  EXPECT_EQ(breaks.text.count(u'\n'), limits.maxLineBreaks + 1); // the note's own line too
}

// A 4K screen of dense text, as the service reads it: 270 lines of 640 characters, half of them
// Chinese, each ended by CR LF.
TEST(TextToShow, AFullScreenOfDenseTextShowsWhole) {
  std::string reply;
  for (int line = 0; line < 270; ++line) {
    for (int i = 0; i < 640; ++i) reply += i % 2 ? "字" : "a";
    reply += "\r\n";
  }
  const ShownText shown = TextToShow(reply);
  EXPECT_FALSE(shown.cut);
  EXPECT_FALSE(shown.split);
  EXPECT_EQ(shown.text, Whole(reply));
}

} // namespace
} // namespace ocrdesk
