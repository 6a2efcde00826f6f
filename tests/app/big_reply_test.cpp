#include "TfrmMain.h"
#include "helpers/window_under_test.h"
#include "memory_stream.h"
#include "shared_objects.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace ocrdesk {
namespace {

using namespace test;

std::uint64_t StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

// Forgets the peak of resident memory, so that the next reading of it is the peak since.
void ResetPeakMemory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::string WordsReply(const std::vector<std::string>& lines) {
  std::string reply = R"({"msg":"success","data":{"words_result":[)";
  for (std::size_t i = 0; i < lines.size(); ++i) reply += (i ? ",{\"words\":\"" : "{\"words\":\"") + lines[i] + "\"}";
  return reply + "]}}";
}

// The replies that froze the window for minutes (one unbroken line of 1 MiB: 100 s) or took
// gigabytes (20 million line breaks: 8.6 GB): their start is shown with a note, at once. The test
// server lives in this process, so the memory counted includes its copy of the reply too.
TEST(BigReplies, ShowTheirStartWithANoteInBoundedTimeAndMemory) {
  struct Case {
    const char* name;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"one line of 1 MiB", std::string(1 << 20, 'x')},
      {"20 million line breaks", std::string(20'000'000, '\n')},
      {"recognised line of 1 MiB", WordsReply({std::string(1 << 20, 'w')})},
  };
  WindowUnderTest t;
  for (const Case& c : cases) {
    t.server.SetReply(Reply::Text(200, c.reply));
    const std::uint64_t beforeKiB = StatusKiB("VmRSS");
    ResetPeakMemory();
    QElapsedTimer clock;
    clock.start();
    ImageStream->Assign({'x'});
    t.window->Recognize(ImageStream, "png");
    // The text box lays its lines out as it paints them, at the top and at the end alike.
    t.window->Memo1->viewport()->repaint();
    t.window->Memo1->verticalScrollBar()->setValue(t.window->Memo1->verticalScrollBar()->maximum());
    t.window->Memo1->viewport()->repaint();
    QCoreApplication::processEvents();
    const qint64 ms = clock.elapsed();
    const std::uint64_t peakKiB = StatusKiB("VmHWM");
    const std::uint64_t grownKiB = peakKiB > beforeKiB ? peakKiB - beforeKiB : 0;
    RecordProperty(std::string(c.name) + " ms", std::to_string(ms));
    RecordProperty(std::string(c.name) + " peak KiB", std::to_string(grownKiB));

    EXPECT_TRUE(t.window->Memo1->toPlainText().startsWith(QStringLiteral("【回复太长，只显示了开头"))) << c.name;
    EXPECT_LT(grownKiB, 300u * 1024) << c.name;
    // Only against a hang: bench/app/show_reply_bench measures the time.
    EXPECT_LT(ms, 10'000) << c.name;
  }
}

// The bounds leave a full 4K screen of dense text whole: 270 recognised lines of 640 characters.
TEST(BigReplies, AFullScreenOfDenseTextShowsWholeAndAtOnce) {
  WindowUnderTest t;
  std::vector<std::string> lines;
  QString expected;
  for (int line = 0; line < 270; ++line) {
    std::string text;
    for (int i = 0; i < 640; ++i) text += i % 3 ? "字" : "a";
    lines.push_back(text);
    expected += QString::fromStdString(text) + u'\n';
  }
  t.server.SetReply(Reply::Text(200, WordsReply(lines)));
  ImageStream->Assign({'x'});
  t.window->Recognize(ImageStream, "png");
  EXPECT_EQ(t.window->Memo1->toPlainText(), expected);
}

} // namespace
} // namespace ocrdesk
