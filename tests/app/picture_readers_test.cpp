/*
 * Tests the functions beneath the open command without a window: taking the extension and kind
 * from a name, reading a whole file, and turning it into a picture. Files are written to temporary
 * directories, and failures are checked by the exact text of the Error thrown.
 */
#include "common/error.h"
#include "file_bytes.h"
#include "picture_readers.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace ocrdesk {
namespace {

// The dot belongs to the result, so "trailing." gives "." while a name with no dot gives "". In
// "/home/u/dotted.folder/scan" a slash follows the last dot, so there is no extension.
TEST(FileExtension, FromTheLastDotUnlessAFolderFollows) {
  struct Case {
    const char* name;
    const char* extension;
  };
  const Case cases[] = {
      {"/home/u/scan.PNG", ".PNG"},
      {"/home/u/photo.tar.jpeg", ".jpeg"},
      {"/home/u/scan", ""},
      {"/home/u/dotted.folder/scan", ""},
      {"/home/u/dotted.folder/", ""},
      {"/home/u/trailing.", "."},
      {"/home/u/.hidden", ".hidden"},
      {"relative.bmp", ".bmp"},
      {"/a.b/c.d/e", ""},
      {"/a.b/c.d/e.f", ".f"},
      {"C:\\pictures\\x.ico", ".ico"}, // on this system a backslash is part of a name
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FileExtension(c.name), c.extension) << c.name;
}

// The leading dot is dropped and only A to Z change: in ".ÄBC" the Ä keeps its bytes and the
// result is "Äbc". Both "." and "" give an empty kind.
TEST(ImageKind, LowerCasesOnlyTheAsciiLetters) {
  struct Case {
    const char* extension;
    const char* kind;
  };
  const Case cases[] = {
      {".PNG", "png"}, {".JPEG", "jpeg"}, {".jpg", "jpg"}, {".Bmp", "bmp"},
      {".", ""},       {"", ""},          {".ÄBC", "Äbc"}, {".J2K_9", "j2k_9"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ImageKind(c.extension), c.kind) << c.extension;
}

// Only Error is caught, so any other exception fails the test. "(no error)" matches no expected
// message, which exposes a file that was wrongly accepted.
std::string MessageOf(const std::string& fileName) {
  try {
    (void)LoadPictureFromFile(fileName);
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(PictureReaders, ReaderErrorsForFilesTheyReject) {
  QTemporaryDir temp;
  ASSERT_TRUE(temp.isValid());
  const std::string dir = temp.path().toStdString();
  struct Case {
    const char* name;
    // A std::string, because a C string would end at the first of the 200 zero bytes in the
    // metafile case.
    std::string content;
    const char* message;
  };
  const Case cases[] = {
      {"page.bmp", "not a bitmap", "Bitmap image is not valid"},
      {"PAGE.BMP", "", "Bitmap image is not valid"},
      {"icon.ico", "not an icon", "Icon image is not valid"},
      {"drawing.wmf", "not a metafile", "Metafile is not valid"},
      {"drawing.EMF", std::string(200, '\0'), "Metafile is not valid"},
      {"photo.jpg", "", "JPEG error #42"},
      {"photo.jpeg", "hello", "JPEG error #53"},
      {"scan.png", "",
       "The file being readed is not a valid \"Portable Network Graphics\" image because it contains an "
       "invalid header. This file may be corruped, try obtaining it again."},
      {"notes.Txt", "text", "Unknown picture file extension (.Txt)"},
  };
  for (const Case& c : cases) {
    const std::string path = dir + "/" + c.name;
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before it is read.
    std::ofstream(path, std::ios::binary) << c.content;
    EXPECT_EQ(MessageOf(path), c.message) << c.name;
  }
}

TEST(ReadWholeFile, ReadsEveryByteAndNamesTheSystemsReason) {
  QTemporaryDir temp;
  ASSERT_TRUE(temp.isValid());
  const std::string dir = temp.path().toStdString();
  // Longer than 65536 bytes, so a read that stops after 64 KiB would be noticed.
  std::string content(70000, '\0');
  // 7 is odd, so every 256 bytes in a row hold each byte value once, zero and line feed included.
  // At i = 37 the product 259 wraps to 3.
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 7);
  std::ofstream(dir + "/bytes.bin", std::ios::binary) << content;
  const std::vector<std::uint8_t> read = ReadWholeFile(dir + "/bytes.bin");
  EXPECT_EQ(std::string(read.begin(), read.end()), content);

  struct Case {
    std::string path;
    std::string reason;
  };
  // The pipe has no writer, and a plain blocking open would wait for one forever. The case
  // therefore also requires that reading refuses it without waiting.
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
  const Case cases[] = {
      {dir + "/missing", "No such file or directory"},
      {dir, "Is a directory"},
      {dir + "/pipe", "No such device"},
      {dir + "/bytes.bin/x", "Not a directory"},
  };
  for (const Case& c : cases) {
    try {
      (void)ReadWholeFile(c.path);
      ADD_FAILURE() << c.path << " was read";
    } catch (const Error& e) {
      // The Error ends without a full stop; the one after "No such file or directory" in the
      // window's box is not part of it.
      EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + c.path + "\". " + c.reason);
    }
  }
}

TEST(ReadWholeFile, TrimsTheDescriptionsEnd) {
  // The system's texts carry no full stop here, but the rule must hold for any text.
  for (int error : {ENOENT, EACCES, EISDIR, EFBIG}) {
    const std::string text = SystemErrorDescription(error);
    // back() on an empty string is undefined, so this has to stop the test.
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '.');
    EXPECT_NE(text.back(), ' ');
    EXPECT_NE(text.back(), '\n');
  }
}

// The file is one byte over the cap, and the refusal has the same form as a system error. A file
// of exactly the cap is not tried.
TEST(ReadWholeFile, RefusesFilesBeyondTheCap) {
  QTemporaryDir temp;
  const std::string path = temp.path().toStdString() + "/huge.png";
  { std::ofstream(path, std::ios::binary); }
  // A sparse file: its size costs no disk.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(MaxPictureFileBytes + 1)), 0);
  try {
    (void)ReadWholeFile(path);
    ADD_FAILURE() << "read";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + path + "\". File too large");
  }
}

} // namespace
} // namespace ocrdesk
