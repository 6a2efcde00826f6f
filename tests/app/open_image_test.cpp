/*
 * Runs the main window's open command against a test server and compares what it leaves behind.
 * Open seeds the window and the shared ImageStream with a known picture, text and bytes, runs the
 * command, and gathers boxes, requests, memo, stream and drawing into an Outcome for the tests to
 * check. The tests for cancelling and for the dialog's memory click Button1 themselves, after
 * queueing how the driver is to answer. A queued answer must be in place before the click that
 * uses it.
 */
#include "TfrmMain.h"
#include "helpers/window_under_test.h"
#include "memory_stream.h"
#include "shared_objects.h"

#include <QComboBox>
#include <QDir>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

namespace ocrdesk {
namespace {

using namespace test;

// Compared character for character with the text in the box, so the wording and its spelling must
// stay the same as the program's.
const char kPngHeaderMessage[] =
    "The file being readed is not a valid \"Portable Network Graphics\" image because it contains an "
    "invalid header. This file may be corruped, try obtaining it again.";

// No picture opened in these tests is 3 x 3 or magenta, so size and colour both tell a picture
// left in place from a new one.
QImage PreviousPicture() {
  QImage picture(3, 3, QImage::Format_RGB32);
  picture.fill(QColor(255, 0, 255));
  return picture;
}

const std::vector<std::uint8_t> kPreviousBytes = {'p', 'r', 'e', 'v'};

struct Outcome {
  std::vector<SeenMessage> messages;
  std::vector<ReceivedRequest> requests;
  QString memo;
  std::vector<std::uint8_t> stream;
  // Tells a stream that gave its storage back (0) from one that was only emptied.
  std::size_t streamCapacity = 0;
  // Stays at QSize's invalid default, which equals no expected size, when Image1 has no picture.
  QSize picture;
  QImage drawn;
};

class OpenImage : public ::testing::Test {
protected:
  // Opens the file over a window that shows the previous picture, the previous
  // text and holds the previous bytes, and reports what the command left.
  Outcome Open(const QString& fileName) {
    t_.window->Image1->SetPicture(PreviousPicture());
    t_.window->Memo1->setPlainText(QStringLiteral("previous text"));
    ImageStream->Assign(kPreviousBytes);
    // Settling comes before clearing so that a box raised by the seeding above is not counted as
    // the command's.
    ModalDriver::Settle();
    t_.driver.ClearMessages();
    // The server's list grows over the whole test, and a table test calls Open repeatedly. On the
    // second case of the picture table this is 1, so only the request at index 1 is reported.
    const std::size_t requestsBefore = t_.server.Requests().size();

    t_.OpenFile(fileName);
    Outcome outcome;
    // grab() paints the widget at once. It comes before the messages are read, so an error that
    // only painting brings up is part of the outcome.
    outcome.drawn = t_.window->Image1->grab().toImage();
    ModalDriver::Settle();
    outcome.messages = t_.driver.Messages();
    // One named copy, because begin() and end() below must belong to the same vector.
    const std::vector<ReceivedRequest> all = t_.server.Requests();
    outcome.requests.assign(all.begin() + static_cast<std::ptrdiff_t>(requestsBefore), all.end());
    outcome.memo = t_.window->Memo1->toPlainText();
    outcome.stream = ImageStream->Bytes();
    // Asked of the stream itself, as the copy in outcome.stream has a capacity of its own.
    outcome.streamCapacity = ImageStream->Bytes().capacity();
    if (Picture* picture = t_.window->Image1->CurrentPicture()) outcome.picture = picture->NaturalSize();
    return outcome;
  }

  // Taken from the palette instead of a fixed colour, so the checks hold under any colour scheme.
  QColor Background() const { return t_.window->Image1->palette().color(QPalette::Window); }

  // GoogleTest builds a new fixture for each test, but the cases of one table share this window.
  // That is why Open seeds it anew every time.
  WindowUnderTest t_;
};

// JPEG is lossy, so each channel may be off by up to 8: (8, 0, 247) passes for pure blue, (9, 0,
// 255) does not. Alpha is ignored.
bool Near(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) <= 8 && std::abs(a.green() - b.green()) <= 8 &&
         std::abs(a.blue() - b.blue()) <= 8;
}

struct Shown {
  QString file;
  std::string kind;
  QSize size;
  QPoint probe; // a pixel of the picture and its colour
  QColor colour;
};

// The kind follows the file's name, not its format: the two JPEG files go out as "jpeg" and "jpg",
// and "PNG" is sent in lower case.
TEST_F(OpenImage, EachReaderShowsThePictureAndSendsTheFileWithItsKind) {
  const Shown cases[] = {
      {QStringLiteral("scan.PNG"), "png", {8, 6}, {1, 1}, QColor(255, 0, 0)},
      {QStringLiteral("photo.JPEG"), "jpeg", {16, 16}, {8, 8}, QColor(0, 0, 255)},
      {QStringLiteral("photo.jpg"), "jpg", {16, 16}, {8, 8}, QColor(0, 0, 255)},
      {QStringLiteral("page.bmp"), "bmp", {5, 3}, {2, 1}, QColor(0, 255, 0)},
      {QStringLiteral("icon.ico"), "ico", {16, 16}, {8, 8}, QColor(255, 255, 0)},
      {QStringLiteral("drawing.wmf"), "wmf", {200, 100}, {100, 50}, QColor(255, 0, 0)},
      {QStringLiteral("drawing.emf"), "emf", {200, 100}, {100, 50}, QColor(0, 255, 0)},
  };
  for (const Shown& c : cases) {
    SCOPED_TRACE(c.file.toStdString());
    const QString path = DataFile(c.file);
    const Outcome outcome = Open(path);
    // The streamed part is evaluated only on failure, when there is a message, so front() is not
    // called on an empty vector.
    EXPECT_TRUE(outcome.messages.empty()) << outcome.messages.front().text.toStdString();
    EXPECT_EQ(outcome.picture, c.size);
    EXPECT_TRUE(Near(outcome.drawn.pixelColor(c.probe), c.colour))
        << outcome.drawn.pixelColor(c.probe).name().toStdString();
    // Beyond the picture's right and bottom edges the window's background shows.
    EXPECT_EQ(outcome.drawn.pixelColor(c.size.width() + 2, c.size.height() + 2), Background());
    // Must be an ASSERT, since the lines below index the first request.
    ASSERT_EQ(outcome.requests.size(), 1u);
    EXPECT_EQ(outcome.requests[0].method, "POST");
    EXPECT_EQ(outcome.requests[0].target, "/aidemo");
    // The body is built from the bytes on disk, so a picture decoded and encoded again would not
    // match.
    EXPECT_EQ(outcome.requests[0].body, ExpectedBody(c.kind, FileBytes(path)));
    EXPECT_EQ(outcome.memo, TwoLineText());
    EXPECT_TRUE(outcome.stream.empty());
    EXPECT_EQ(outcome.streamCapacity, 0u);
  }
}

TEST_F(OpenImage, TransparentPixelsShowTheWindowBackground) {
  const Outcome outcome = Open(DataFile(QStringLiteral("scan.PNG")));
  EXPECT_EQ(outcome.drawn.pixelColor(1, 1), QColor(255, 0, 0));
  // The picture is 8 x 6, so (6, 1) lies inside it: the background there comes from transparency,
  // not from being past the edge.
  EXPECT_EQ(outcome.drawn.pixelColor(6, 1), Background());
}

struct Rejected {
  QString file;
  std::string message;
  // What ImageStream holds afterwards: the file's bytes (the picture was
  // rejected) or the previous bytes (the file could not be read).
  bool streamHoldsTheFile;
};

// A name without an extension is reported as "(.)", and a dot in a folder's name does not count as
// one.
TEST_F(OpenImage, RejectedFilesKeepThePictureAndSendNothing) {
  QTemporaryDir temp;
  ASSERT_TRUE(temp.isValid());
  // Nothing is created in the fresh directory, so this path cannot exist.
  const QString missing = temp.filePath(QStringLiteral("missing.png"));
  const Rejected cases[] = {
      {DataFile(QStringLiteral("notes.txt")), "Unknown picture file extension (.txt)", true},
      {DataFile(QStringLiteral("scan")), "Unknown picture file extension (.)", true},
      {DataFile(QStringLiteral("dotted.folder/scan")), "Unknown picture file extension (.)", true},
      {DataFile(QStringLiteral("fake.png")), kPngHeaderMessage, true},
      {missing, "Cannot open file \"" + missing.toStdString() + "\". No such file or directory.", false},
  };
  for (const Rejected& c : cases) {
    SCOPED_TRACE(c.file.toStdString());
    const Outcome outcome = Open(c.file);
    ASSERT_EQ(outcome.messages.size(), 1u);
    EXPECT_EQ(outcome.messages[0].text.toStdString(), c.message);
    EXPECT_EQ(outcome.messages[0].caption, QStringLiteral("OCR识别"));
    EXPECT_EQ(outcome.messages[0].icon, QMessageBox::Critical);
    EXPECT_EQ(outcome.picture, QSize(3, 3));
    EXPECT_EQ(outcome.drawn.pixelColor(1, 1), QColor(255, 0, 255));
    EXPECT_TRUE(outcome.requests.empty());
    EXPECT_EQ(outcome.memo, QStringLiteral("previous text"));
    if (c.streamHoldsTheFile) {
      const QByteArray file = FileBytes(c.file);
      EXPECT_EQ(outcome.stream, std::vector<std::uint8_t>(file.begin(), file.end()));
    } else {
      EXPECT_EQ(outcome.stream, kPreviousBytes);
    }
  }
}

// Only the kind that is sent is lower-cased; the message quotes the extension as the name has it.
TEST_F(OpenImage, ExtensionLetterCaseIsKeptInTheMessage) {
  QTemporaryDir temp;
  const QString path = temp.filePath(QStringLiteral("Notes.TxT"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("x");
  // Closing flushes the buffered byte to disk before the command reads the file.
  file.close();
  const Outcome outcome = Open(path);
  ASSERT_EQ(outcome.messages.size(), 1u);
  EXPECT_EQ(outcome.messages[0].text, QStringLiteral("Unknown picture file extension (.TxT)"));
}

// The size is known and the file is sent although its pixels cannot be drawn, so an error in
// decoding does not stop recognition.
TEST_F(OpenImage, DamagedJpegDataIsSentAndItsErrorShownOnce) {
  const QString path = DataFile(QStringLiteral("damaged.jpg"));
  const Outcome outcome = Open(path);
  ASSERT_EQ(outcome.requests.size(), 1u);
  EXPECT_EQ(outcome.requests[0].body, ExpectedBody("jpg", FileBytes(path)));
  EXPECT_EQ(outcome.picture, QSize(48, 32));
  EXPECT_EQ(outcome.memo, TwoLineText());
  ASSERT_EQ(outcome.messages.size(), 1u);
  EXPECT_EQ(outcome.messages[0].text, QStringLiteral("JPEG error #58."));
  // Later repaints draw nothing for that picture and raise no second box.
  for (int i = 0; i < 3; ++i) {
    const QImage drawn = t_.window->Image1->grab().toImage();
    // (10, 10) is well inside the 48 x 32 picture, so background here means nothing was drawn.
    EXPECT_EQ(drawn.pixelColor(10, 10), Background());
  }
  // Gives a box raised by the repaints the chance to appear before counting. The one expected is
  // that from Open.
  ModalDriver::Settle();
  EXPECT_EQ(t_.driver.Messages().size(), 1u);
}

// Seeds the window by hand because Open would choose a file.
TEST_F(OpenImage, CancelledDialogChangesNothing) {
  t_.window->Image1->SetPicture(PreviousPicture());
  t_.window->Memo1->setPlainText(QStringLiteral("previous text"));
  ImageStream->Assign(kPreviousBytes);
  t_.driver.QueueCancel();
  t_.window->Button1->click();
  ModalDriver::Settle();
  EXPECT_EQ(t_.driver.DialogsSeen(), 1);
  EXPECT_TRUE(t_.driver.Messages().empty());
  EXPECT_EQ(t_.window->Image1->CurrentPicture()->NaturalSize(), QSize(3, 3));
  EXPECT_EQ(t_.window->Memo1->toPlainText(), QStringLiteral("previous text"));
  EXPECT_EQ(ImageStream->Bytes(), kPreviousBytes);
  // Stricter than counting requests: not even a connection may be made.
  EXPECT_EQ(t_.server.ConnectionCount(), 0u);
}

// The combo box is found by the object name it has in Qt's own file dialog. Where there is none
// the list is empty.
QStringList ComboEntries(QFileDialog& dialog) {
  QStringList entries;
  if (auto* combo = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo")))
    for (int i = 0; i < combo->count(); ++i)
      entries << combo->itemText(i);
  return entries;
}

QString ComboCurrent(QFileDialog& dialog) {
  auto* combo = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
  return combo ? combo->currentText() : QString();
}

TEST_F(OpenImage, DialogRemembersTheEntryAndTheNameOfTheLastChoice) {
  const QString chosen = QDir::cleanPath(DataFile(QStringLiteral("scan.PNG")));
  struct Seen {
    QStringList entries;
    QString current;
    QStringList files;
  };
  std::vector<Seen> seen;
  // Called first in each handler, so it records the dialog as it opened, before the handler
  // changes anything.
  auto look = [&seen](QFileDialog& dialog) {
    seen.push_back({ComboEntries(dialog), ComboCurrent(dialog), dialog.selectedFiles()});
  };
  // 1: choose scan.PNG under "*.png".
  t_.driver.QueueDialog([&](QFileDialog& dialog) {
    look(dialog);
    auto* combo = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    ASSERT_NE(combo, nullptr);
    combo->setCurrentIndex(1);
    dialog.selectFile(chosen);
    // accept() is protected in QFileDialog, so it is invoked by name; the direct connection runs
    // it before the handler returns.
    QMetaObject::invokeMethod(&dialog, "accept", Qt::DirectConnection);
  });
  // 2: look, switch to "*.*" and cancel: nothing is remembered of it.
  t_.driver.QueueDialog([&](QFileDialog& dialog) {
    look(dialog);
    // Had this been remembered, the third dialog would open on "*.*" and FilterIndex would be 3.
    dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))->setCurrentIndex(2);
    dialog.reject();
  });
  // 3: look again.
  t_.driver.QueueDialog([&](QFileDialog& dialog) {
    look(dialog);
    dialog.reject();
  });
  for (int i = 0; i < 3; ++i)
    t_.window->Button1->click();
  ModalDriver::Settle();

  ASSERT_EQ(seen.size(), 3u);
  const QStringList entries{QStringLiteral("*.jpg"), QStringLiteral("*.png"), QStringLiteral("*.*")};
  EXPECT_EQ(seen[0].entries, entries);
  EXPECT_EQ(seen[0].current, QStringLiteral("*.jpg"));
  // The second dialog shows what accepting stored, the third that cancelling left it alone.
  for (int i : {1, 2}) {
    EXPECT_EQ(seen[i].current, QStringLiteral("*.png")) << i;
    EXPECT_EQ(seen[i].files, QStringList{chosen}) << i;
  }
  EXPECT_EQ(t_.window->OpenDialog1.FileName, chosen);
  // FilterIndex counts from 1, the combo box from 0: entry 1, "*.png", is 2 here.
  EXPECT_EQ(t_.window->OpenDialog1.FilterIndex, 2);
}

TEST_F(OpenImage, EveryFilesEntryListsNamesWithoutADot) {
  // "*.*" stands for every file, as the filter's users expect, not only dotted names.
  const QStringList filters = t_.window->OpenDialog1.NameFilters();
  ASSERT_EQ(filters.size(), 3);
  // The pattern is what stands between the brackets: section() keeps what follows the first "(",
  // and chopped(1) drops the ")". From "x (*.jpg)" that leaves "*.jpg".
  EXPECT_TRUE(QDir::match(filters[2].section(QLatin1Char('('), 1).chopped(1), QStringLiteral("scan")));
  EXPECT_FALSE(QDir::match(filters[0].section(QLatin1Char('('), 1).chopped(1), QStringLiteral("scan")));
  EXPECT_TRUE(QDir::match(filters[0].section(QLatin1Char('('), 1).chopped(1), QStringLiteral("a.jpg")));
}

} // namespace
} // namespace ocrdesk
