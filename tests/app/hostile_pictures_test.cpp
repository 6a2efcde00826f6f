// Damaged, truncated and huge-claiming bitmaps and icons through the program's loader, as
// Button1Click meets them: each either loads as the picture its header describes or ends in the
// reader's message. (PNG, JPEG and metafiles have their own hostile suites beside their readers.)
#include "TImage.h"
#include "common/error.h"
#include "picture_readers.h"

#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace ocrdesk {
namespace {

using Bytes = std::vector<std::uint8_t>;

void PutLe(Bytes& b, std::size_t at, std::uint32_t v, int size) {
  for (int i = 0; i < size; ++i)
    b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A 24-bit bottom-up bitmap of w x h pixels with 4-byte row padding.
Bytes Bitmap(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t stride = (w * 3 + 3) & ~3u;
  Bytes b(54 + stride * h, 0);
  b[0] = 'B';
  b[1] = 'M';
  PutLe(b, 2, static_cast<std::uint32_t>(b.size()), 4);
  PutLe(b, 10, 54, 4);
  PutLe(b, 14, 40, 4);
  PutLe(b, 18, w, 4);
  PutLe(b, 22, h, 4);
  PutLe(b, 26, 1, 2);
  PutLe(b, 28, 24, 2);
  PutLe(b, 34, stride * h, 4);
  for (std::size_t i = 54; i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>(i * 7);
  return b;
}

// An icon with one entry holding the given bitmap's header and pixels (a DIB without the file
// header, height doubled for the AND mask).
Bytes Icon(std::uint32_t w, std::uint32_t h) {
  Bytes dib = Bitmap(w, h);
  dib.erase(dib.begin(), dib.begin() + 14);
  PutLe(dib, 8, h * 2, 4);
  const std::uint32_t maskStride = ((w + 31) / 32) * 4;
  dib.resize(dib.size() + maskStride * h, 0);
  Bytes b;
  b.reserve(22 + dib.size());
  b.resize(22, 0);
  PutLe(b, 2, 1, 2); // type: icon
  PutLe(b, 4, 1, 2); // one entry
  b[6] = static_cast<std::uint8_t>(w);
  b[7] = static_cast<std::uint8_t>(h);
  PutLe(b, 10, 1, 2);
  PutLe(b, 12, 24, 2);
  PutLe(b, 14, static_cast<std::uint32_t>(dib.size()), 4);
  PutLe(b, 18, 22, 4);
  b.insert(b.end(), dib.begin(), dib.end());
  return b;
}

struct Outcome {
  bool loaded = false;
  QSize size;
  std::string message;
};

Outcome Open(const QTemporaryDir& dir, const char* name, const Bytes& bytes) {
  const std::string path = dir.filePath(QString::fromUtf8(name)).toStdString();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  Outcome outcome;
  try {
    std::unique_ptr<Picture> picture = LoadPictureFromFile(path);
    outcome.loaded = true;
    outcome.size = picture->NaturalSize();
    QImage canvas(32, 32, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&canvas);
    picture->Draw(painter);
  } catch (const Error& e) {
    outcome.message = e.what();
  }
  return outcome;
}

struct Field {
  std::size_t at;
  std::uint32_t value;
  int size;
};

struct Patch {
  const char* what;
  std::vector<Field> fields;
};

// Qt refuses to allocate pictures beyond 256 MiB; what it accepts must stay within that.
constexpr std::int64_t kMaxAcceptedPixels = 256LL * 1024 * 1024 / 4;

// The two raster formats that Qt's readers take, each with the header patches and the truncations that
// must end in its own message or in a picture no larger than claimed.
struct HostileFormat {
  const char* name; // also the file's extension
  Bytes file;
  QSize size;
  const char* message;
  std::size_t headersLength; // shorter than this, nothing can be shown
  std::vector<Patch> patches;
};

std::vector<HostileFormat> HostileFormats() {
  return {
      {"bmp",
       Bitmap(5, 3),
       QSize(5, 3),
       "Bitmap image is not valid",
       54, // the file and info headers
       {
           {"65535 x 65535", {{18, 65535, 4}, {22, 65535, 4}}},
           {"width 65535", {{18, 65535, 4}}},
           {"height 65535", {{22, 65535, 4}}},
           {"2^31-1 x 2^31-1", {{18, 0x7FFFFFFF, 4}, {22, 0x7FFFFFFF, 4}}},
           {"width -1", {{18, 0xFFFFFFFF, 4}}},
           {"height -2^31", {{22, 0x80000000, 4}}},
           {"zero width", {{18, 0, 4}}},
           {"zero planes", {{26, 0, 2}}},
           {"0 bits per pixel", {{28, 0, 2}}},
           {"7 bits per pixel", {{28, 7, 2}}},
           {"pixels past the end", {{10, 0xFFFFFF00, 4}}},
           {"header size 0", {{14, 0, 4}}},
           {"header size huge", {{14, 0xFFFFFFF0, 4}}},
           {"compression 9", {{30, 9, 4}}},
           {"bit fields without masks", {{30, 3, 4}}},
           {"run-length at 24 bits", {{30, 1, 4}}},
           {"palette of 2^32-1 colours", {{46, 0xFFFFFFFF, 4}}},
       }},
      {"ico",
       Icon(4, 4),
       QSize(4, 4),
       "Icon image is not valid",
       22 + 40, // the directory with its one entry, and the bitmap's info header
       {
           {"65535 entries", {{4, 65535, 2}}},
           {"no entries", {{4, 0, 2}}},
           {"type 7", {{2, 7, 2}}},
           {"data size 2^32-1", {{14, 0xFFFFFFFF, 4}}},
           {"data past the end", {{18, 0xFFFFFF00, 4}}},
           {"data at 0", {{18, 0, 4}}},
           {"DIB 65535 x 65535", {{22 + 4, 65535, 4}, {22 + 8, 2 * 65535, 4}}},
           {"DIB height 2^31-1", {{22 + 8, 0x7FFFFFFF, 4}}},
           {"DIB 0 bits", {{22 + 14, 0, 2}}},
           {"DIB header size huge", {{22, 0xFFFFFFF0, 4}}},
       }},
  };
}

TEST(HostilePictures, PatchedHeadersLoadAsClaimedOrFailWithTheirFormatsMessage) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  for (const HostileFormat& format : HostileFormats()) {
    const std::string name = std::string("patched.") + format.name;
    for (const Patch& p : format.patches) {
      Bytes file = format.file;
      for (const Field& f : p.fields)
        PutLe(file, f.at, f.value, f.size);
      const Outcome outcome = Open(dir, name.c_str(), file);
      if (outcome.loaded) {
        EXPECT_LE(static_cast<std::int64_t>(outcome.size.width()) * outcome.size.height(), kMaxAcceptedPixels)
            << format.name << ": " << p.what;
      } else {
        EXPECT_EQ(outcome.message, format.message) << format.name << ": " << p.what;
      }
    }
  }
}

TEST(HostilePictures, EveryTruncationFailsWithTheFormatsMessageOrLoadsTheWholeClaim) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  for (const HostileFormat& format : HostileFormats()) {
    const std::string whole = std::string("whole.") + format.name, cut = std::string("cut.") + format.name;
    ASSERT_TRUE(Open(dir, whole.c_str(), format.file).loaded) << format.name;
    for (std::size_t length = 0; length < format.file.size(); ++length) {
      const Outcome outcome =
          Open(dir, cut.c_str(), Bytes(format.file.begin(), format.file.begin() + length));
      if (outcome.loaded) {
        EXPECT_EQ(outcome.size, format.size) << format.name << ": " << length << " bytes";
      } else {
        EXPECT_EQ(outcome.message, format.message) << format.name << ": " << length << " bytes";
      }
      if (length < format.headersLength) {
        EXPECT_FALSE(outcome.loaded) << format.name << ": " << length << " bytes";
      }
    }
  }
}

} // namespace
} // namespace ocrdesk
