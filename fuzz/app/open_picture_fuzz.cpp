// Outside picture files through the program's readers, as Button1Click meets
// them: the first byte picks the extension, the rest is the file. The picture is
// then drawn, which is when a JPEG's image data is decoded.
#include "TImage.h"
#include "common/error.h"
#include "picture_readers.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string directory;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QGuiApplication application(*argc, *argv);
  char pattern[] = "/tmp/ocrdesk-picture-fuzz-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  directory = pattern;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // Metafiles go to a helper process of their own and have their own fuzzer.
  static const char* const extensions[] = {".bmp", ".ico", ".jpg", ".JPEG", ".png", ".PnG"};
  const std::string path = directory + "/picture" + extensions[data[0] % 6];
  if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
    if (size > 1) std::fwrite(data + 1, 1, size - 1, file);
    std::fclose(file);
  } else {
    std::abort();
  }
  try {
    std::unique_ptr<ocrdesk::Picture> picture = ocrdesk::LoadPictureFromFile(path);
    QImage canvas(64, 64, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&canvas);
    for (int pass = 0; pass < 2; ++pass) {
      try {
        picture->Draw(painter);
      } catch (const ocrdesk::Error&) {
      }
    }
  } catch (const ocrdesk::Error&) {
  }
  std::remove(path.c_str());
  return 0;
}
