#pragma once

#include <QImage>
#include <QSize>
#include <QWidget>

#include <memory>

class QPainter;

namespace ocrdesk {

// A picture that the image control can show. Readers that decode late (JPEG) do
// their work in Draw, so Draw may throw the reader's error.
class Picture {
public:
  virtual ~Picture() = default;
  virtual QSize NaturalSize() const = 0;
  // Draws at natural size with the picture's top-left corner at the origin.
  virtual void Draw(QPainter& painter) = 0;
};

// A picture that is already decoded.
class BitmapPicture final : public Picture {
public:
  explicit BitmapPicture(QImage image) : image_(std::move(image)) {}
  // In logical pixels: a picture of a scaled screen carries its device-pixel ratio and is drawn at
  // one of its pixels per device pixel.
  QSize NaturalSize() const override;
  void Draw(QPainter& painter) override;
  const QImage& Image() const { return image_; }

private:
  QImage image_;
};

// The image control: draws its picture at natural size from its top-left corner,
// cut off at its edges, without scroll bars; where the picture is transparent, or
// without a picture, the window's background shows through.
class TImage : public QWidget {
  Q_OBJECT
public:
  explicit TImage(QWidget* parent = nullptr);

  // Shows a copy of the picture (the caller may go on changing its own).
  void SetPicture(const QImage& picture);
  void SetPicture(std::unique_ptr<Picture> picture);
  Picture* CurrentPicture() const { return picture_.get(); }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  std::unique_ptr<Picture> picture_;
};

} // namespace ocrdesk
