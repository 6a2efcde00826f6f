#include "picture_readers.h"

#include "common/ascii.h"
#include "common/error.h"
#include "file_bytes.h"
#include "imaging/decoded_image.h"
#include "imaging/jpeg_reader.h"
#include "imaging/png_reader.h"
#include "metafile/metafile.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>
#include <optional>

namespace ocrdesk {

namespace {

// Wraps the decoded pixels without copying them; the QImage owns them from here.
QImage ToQImage(DecodedImage&& decoded, QImage::Format format) {
  if (decoded.width == 0 || decoded.height == 0) return QImage();
  auto* owned = new DecodedImage(std::move(decoded));
  return QImage(
      owned->rgba.data(), static_cast<int>(owned->width), static_cast<int>(owned->height),
      static_cast<qsizetype>(owned->width) * 4, format,
      [](void* holder) { delete static_cast<DecodedImage*>(holder); }, owned);
}

// The image data is decoded when the picture is first drawn. A fatal decoding
// error is raised then, once; afterwards the picture draws nothing, so that each
// repaint does not raise the same box again.
class JpegFilePicture final : public Picture {
public:
  explicit JpegFilePicture(JpegPicture jpeg) : jpeg_(std::move(jpeg)) {}
  QSize NaturalSize() const override {
    return QSize(static_cast<int>(jpeg_.Width()), static_cast<int>(jpeg_.Height()));
  }
  void Draw(QPainter& painter) override {
    if (failed_) return;
    if (!decoded_) {
      try {
        // JPEG pixels are opaque; RGBX draws without blending.
        decoded_ = ToQImage(jpeg_.Decode(), QImage::Format_RGBX8888);
      } catch (...) {
        failed_ = true;
        throw;
      }
    }
    painter.drawImage(QPoint(0, 0), *decoded_);
  }

private:
  JpegPicture jpeg_;
  std::optional<QImage> decoded_;
  bool failed_ = false;
};

class MetafilePicture final : public Picture {
public:
  explicit MetafilePicture(const MetafileSvg& converted)
      : size_(converted.width, converted.height),
        renderer_(QByteArray(converted.svg.data(), static_cast<qsizetype>(converted.svg.size()))) {
    if (!renderer_.isValid() || !std::isfinite(size_.width()) || !std::isfinite(size_.height()) ||
        size_.width() < 0 || size_.height() < 0 || size_.width() > 65535 || size_.height() > 65535)
      throw Error("Metafile is not valid");
  }
  QSize NaturalSize() const override { return size_.toSize(); }
  void Draw(QPainter& painter) override { renderer_.render(&painter, QRectF(QPointF(0, 0), size_)); }

private:
  QSizeF size_;
  QSvgRenderer renderer_;
};

QImage ReadWithQt(const std::vector<std::uint8_t>& bytes, const char* format, const char* failure) {
  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, format);
  reader.setDecideFormatFromContent(false);
  QImage image = reader.read();
  if (image.isNull()) throw Error(failure);
  return image;
}

using Bytes = std::vector<std::uint8_t>;

std::unique_ptr<Picture> LoadBitmap(Bytes bytes) {
  return std::make_unique<BitmapPicture>(ReadWithQt(bytes, "bmp", "Bitmap image is not valid"));
}
std::unique_ptr<Picture> LoadIcon(Bytes bytes) {
  return std::make_unique<BitmapPicture>(ReadWithQt(bytes, "ico", "Icon image is not valid"));
}
std::unique_ptr<Picture> LoadWmf(Bytes bytes) {
  return std::make_unique<MetafilePicture>(ConvertMetafile(MetafileKind::Wmf, bytes));
}
std::unique_ptr<Picture> LoadEmf(Bytes bytes) {
  return std::make_unique<MetafilePicture>(ConvertMetafile(MetafileKind::Emf, bytes));
}
std::unique_ptr<Picture> LoadJpeg(Bytes bytes) {
  return std::make_unique<JpegFilePicture>(JpegPicture::Open(std::move(bytes)));
}
std::unique_ptr<Picture> LoadPng(Bytes bytes) {
  return std::make_unique<BitmapPicture>(ToQImage(ReadPng(bytes), QImage::Format_RGBA8888));
}

std::string WithoutDot(std::string_view extension) {
  return std::string(extension.empty() ? extension : extension.substr(1));
}

// A picture format: the extension that selects it (lower case, without the dot), its entry in the open
// dialog's filter ("description|patterns"; empty: not listed) and its reader. Adding a format is one row.
struct PictureFormat {
  std::string_view extension;
  std::string_view dialogFilter;
  std::unique_ptr<Picture> (*load)(Bytes bytes);
};

constexpr PictureFormat kPictureFormats[] = {
    {"bmp", "", LoadBitmap},
    {"ico", "", LoadIcon},
    {"wmf", "", LoadWmf},
    {"emf", "", LoadEmf},
    {"jpg", "*.jpg|*.jpg", LoadJpeg},
    {"jpeg", "", LoadJpeg},
    {"png", "*.png|*.png", LoadPng},
};

// The format a file name's extension selects; throws "Unknown picture file extension (.EXT)" with the
// extension as it was written.
const PictureFormat& FormatOf(std::string_view fileName) {
  const std::string written = WithoutDot(FileExtension(fileName));
  const std::string lowered = AsciiLowered(written);
  for (const PictureFormat& format : kPictureFormats)
    if (format.extension == lowered) return format;
  throw Error("Unknown picture file extension (." + written + ")");
}

} // namespace

std::string FileExtension(std::string_view fileName) {
  const std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return std::string();
  if (fileName.find('/', dot) != std::string_view::npos) return std::string();
  return std::string(fileName.substr(dot));
}

std::string ImageKind(std::string_view extension) {
  return AsciiLowered(WithoutDot(extension));
}

std::string OpenDialogFilter() {
  std::string filter;
  for (const PictureFormat& format : kPictureFormats)
    if (!format.dialogFilter.empty()) filter.append(format.dialogFilter).append("|");
  return filter + "*.*|*.*";
}

std::unique_ptr<Picture> LoadPicture(std::string_view fileName, std::vector<std::uint8_t> bytes) {
  return FormatOf(fileName).load(std::move(bytes));
}

std::unique_ptr<Picture> LoadPictureFromFile(const std::string& fileName) {
  const PictureFormat& format = FormatOf(fileName);
  return format.load(ReadWholeFile(fileName));
}

} // namespace ocrdesk
