#include "picture_readers.h"

#include "common/error.h"
#include "file_bytes.h"
#include "imaging/decoded_image.h"
#include "imaging/jpeg_reader.h"
#include "metafile/metafile.h"
#include "imaging/png_reader.h"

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

} // namespace

std::string FileExtension(std::string_view fileName) {
  const std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return std::string();
  if (fileName.find('/', dot) != std::string_view::npos) return std::string();
  return std::string(fileName.substr(dot));
}

std::string ImageKind(std::string_view extension) {
  std::string kind(extension.empty() ? extension : extension.substr(1));
  for (char& c : kind)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return kind;
}

std::unique_ptr<Picture> LoadPictureFromFile(const std::string& fileName) {
  const std::string extension = FileExtension(fileName);
  const std::string written = extension.empty() ? extension : extension.substr(1);
  const QString reader = QString::fromUtf8(written.data(), static_cast<qsizetype>(written.size())).toLower();

  enum class Reader { Bitmap, Icon, Wmf, Emf, Jpeg, Png };
  std::optional<Reader> chosen;
  if (reader == QLatin1String("bmp"))
    chosen = Reader::Bitmap;
  else if (reader == QLatin1String("ico"))
    chosen = Reader::Icon;
  else if (reader == QLatin1String("wmf"))
    chosen = Reader::Wmf;
  else if (reader == QLatin1String("emf"))
    chosen = Reader::Emf;
  else if (reader == QLatin1String("jpg") || reader == QLatin1String("jpeg"))
    chosen = Reader::Jpeg;
  else if (reader == QLatin1String("png"))
    chosen = Reader::Png;
  if (!chosen) throw Error("Unknown picture file extension (." + written + ")");

  std::vector<std::uint8_t> bytes = ReadWholeFile(fileName);
  switch (*chosen) {
  case Reader::Bitmap:
    return std::make_unique<BitmapPicture>(ReadWithQt(bytes, "bmp", "Bitmap image is not valid"));
  case Reader::Icon:
    return std::make_unique<BitmapPicture>(ReadWithQt(bytes, "ico", "Icon image is not valid"));
  case Reader::Wmf:
    return std::make_unique<MetafilePicture>(ConvertMetafile(MetafileKind::Wmf, bytes));
  case Reader::Emf:
    return std::make_unique<MetafilePicture>(ConvertMetafile(MetafileKind::Emf, bytes));
  case Reader::Jpeg:
    return std::make_unique<JpegFilePicture>(JpegPicture::Open(std::move(bytes)));
  case Reader::Png:
    return std::make_unique<BitmapPicture>(ToQImage(ReadPng(bytes), QImage::Format_RGBA8888));
  }
  throw Error("Unknown picture file extension (." + written + ")");
}

} // namespace ocrdesk
