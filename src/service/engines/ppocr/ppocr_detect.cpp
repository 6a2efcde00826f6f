/*
 * Does the geometry on both sides of the text detection network, which is itself run elsewhere.
 * Before it, a scale is chosen from the glyph height, a large picture can be cut into overlapping
 * tiles, and the pixels are resized and padded to sides the network takes. After it, the
 * probability map becomes boxes, which are mapped back to picture pixels, joined into lines and
 * put in reading order. The functions share no state; what ties the two halves together is the
 * DetectionSize, which must be the same one for DetectionInput and ToPictureBox.
 */
#include "service/engines/ppocr/ppocr_detect.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace ocrdesk {

namespace {

// Rounds up to a multiple of 32: 33 gives 64, 64 stays 64, and 32 is the least.
int CeilTo32(int side) {
  return std::max(32, (side + 31) / 32 * 32);
}

// Mean probability inside the box, where the map says how sure the network is about the region.
float MeanInside(const cv::Mat& probability, const cv::RotatedRect& box) {
  // A box can reach past the map's edge, so only the part inside it is averaged.
  const cv::Rect bounds = box.boundingRect() & cv::Rect(0, 0, probability.cols, probability.rows);
  if (bounds.empty()) return 0;
  cv::Mat mask = cv::Mat::zeros(bounds.size(), CV_8U);
  cv::Point2f corners[4];
  box.points(corners);
  std::vector<cv::Point> polygon;
  for (const cv::Point2f& p : corners)
    polygon.emplace_back(cvRound(p.x - static_cast<float>(bounds.x)), cvRound(p.y - static_cast<float>(bounds.y)));
  // The corners were shifted to the bounds' origin, because the mask covers only that part of the
  // map.
  cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{polygon}, 1);
  // Averaging under the mask keeps the background in the corners of a tilted box's bounding
  // rectangle out of the score.
  return static_cast<float>(cv::mean(probability(bounds), mask)[0]);
}

} // namespace

// A 3000 x 2000 picture at scale 1 with maxPixels 1500000 has four times too many pixels, so the
// scale becomes 0.5: scaled is 1500 x 1000 and the padded input 1504 x 1024. The limit applies
// before padding, so the input may end slightly above it.
DetectionSize DetectionSizeFor(int width, int height, double scale, double maxPixels) {
  const double pixels = static_cast<double>(width) * height * scale * scale;
  // The square root is needed because the scale acts on both sides.
  if (pixels > maxPixels) scale *= std::sqrt(maxPixels / pixels);
  DetectionSize size;
  size.scaled = cv::Size(std::max(1, static_cast<int>(std::lround(width * scale))),
                         std::max(1, static_cast<int>(std::lround(height * scale))));
  size.width = CeilTo32(size.scaled.width);
  size.height = CeilTo32(size.scaled.height);
  // Taken from the rounded sizes, not from the requested scale, so that mapping back undoes
  // exactly the resize that was done.
  size.scaleX = static_cast<double>(size.scaled.width) / width;
  size.scaleY = static_cast<double>(size.scaled.height) / height;
  return size;
}

cv::Mat DetectionInput(const cv::Mat& picture, const DetectionSize& size) {
  cv::Mat input;
  const bool shrunk = size.scaled.width < picture.cols;
  cv::resize(picture, input, size.scaled, 0, 0, shrunk ? cv::INTER_AREA : cv::INTER_LINEAR);
  if (input.channels() == 1) cv::cvtColor(input, input, cv::COLOR_GRAY2BGR);
  // The white padding goes only to the right and bottom. The origin stays in place, and
  // ToPictureBox has no offset to remove.
  cv::copyMakeBorder(input, input, 0, size.height - size.scaled.height, 0, size.width - size.scaled.width,
                     cv::BORDER_CONSTANT, cv::Scalar::all(255));
  return input;
}

double DetectionScale(cv::Size picture, double glyphHeight, const DetectionScaleSettings& settings,
                      int tile) {
  // With no glyph height measured the picture keeps its size.
  if (glyphHeight <= 0) return 1.0;
  double scale = std::clamp(settings.glyphHeight / glyphHeight, settings.minScale, settings.maxScale);
  // Enlarging must not push a picture that fits one tile beyond it: 800 x 600 with a tile of 1000
  // and a wanted scale of 2 gets 1.25. Larger pictures are not held back here.
  if (scale > 1.0 && picture.width <= tile && picture.height <= tile)
    scale = std::max(1.0, std::min({scale, static_cast<double>(tile) / picture.width,
                                    static_cast<double>(tile) / picture.height}));
  return scale;
}

namespace {

// Tile starts along one side: every `tile - overlap`, the last one flush with the end.
std::vector<int> TileStarts(int length, int tile, int overlap) {
  // Length 2500 with tile 1000 and overlap 200 gives 0, 800 and 1500; the last would be 1600 but
  // is pulled back to end at 2500. The overlap must be smaller than the tile, or the starts would
  // not advance and the loop would not end.
  std::vector<int> starts{0};
  while (starts.back() + tile < length)
    starts.push_back(std::min(starts.back() + tile - overlap, length - tile));
  return starts;
}

} // namespace

// Each tile comes with its core, and the cores cover the picture without gaps or overlaps, so a
// line's middle falls in just one of them.
std::vector<DetectionTile> DetectionTiles(cv::Size picture, int tile, int overlap) {
  std::vector<DetectionTile> tiles;
  const std::vector<int> xs = TileStarts(picture.width, tile, overlap);
  const std::vector<int> ys = TileStarts(picture.height, tile, overlap);
  for (std::size_t j = 0; j < ys.size(); ++j)
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const cv::Rect area(xs[i], ys[j], std::min(tile, picture.width), std::min(tile, picture.height));
      // Where two tiles overlap, the line belongs to the one whose core reaches the middle.
      const int left = i == 0 ? 0 : (xs[i - 1] + tile + xs[i]) / 2;
      // Neighbours compute the same border: for tiles of 1000 starting at 0 and 800, both get (0 +
      // 1000 + 800) / 2 = 900, the middle of the overlap.
      const int right = i + 1 == xs.size() ? picture.width : (xs[i] + tile + xs[i + 1]) / 2;
      const int top = j == 0 ? 0 : (ys[j - 1] + tile + ys[j]) / 2;
      const int bottom = j + 1 == ys.size() ? picture.height : (ys[j] + tile + ys[j + 1]) / 2;
      tiles.push_back({area, cv::Rect(left, top, right - left, bottom - top)});
    }
  return tiles;
}

cv::RotatedRect ToPictureBox(const cv::RotatedRect& box, const DetectionSize& size) {
  cv::RotatedRect out = box;
  out.center.x = static_cast<float>(box.center.x / size.scaleX);
  out.center.y = static_cast<float>(box.center.y / size.scaleY);
  // Each side shrinks by the scale along its own direction (the two scales differ by rounding).
  const double angle = box.angle * CV_PI / 180.0;
  // At angle 0 the width is divided by scaleX and the height by scaleY; at 90 degrees the two
  // swap. The angle itself is kept.
  const double sx = std::hypot(std::cos(angle) / size.scaleX, std::sin(angle) / size.scaleY);
  const double sy = std::hypot(std::sin(angle) / size.scaleX, std::cos(angle) / size.scaleY);
  out.size = cv::Size2f(static_cast<float>(box.size.width * sx), static_cast<float>(box.size.height * sy));
  return out;
}

// Moves every side outwards by area * ratio / perimeter. A 100 x 20 box with ratio 1.5 moves by
// 3000 / 240 = 12.5 and becomes 125 x 45. A box without extent is returned as it is, which avoids
// dividing by zero.
cv::RotatedRect Unclip(const cv::RotatedRect& box, double ratio) {
  const double w = box.size.width, h = box.size.height;
  const double perimeter = 2 * (w + h);
  if (perimeter <= 0) return box;
  const double distance = w * h * ratio / perimeter;
  return cv::RotatedRect(box.center,
                         cv::Size2f(static_cast<float>(w + 2 * distance), static_cast<float>(h + 2 * distance)),
                         box.angle);
}

// The boxes are in the map's pixels and in the order the contours were found, so they still need
// ToPictureBox and SortReadingOrder.
std::vector<DetectedLine> LinesFromProbability(const cv::Mat& probability, const DbSettings& settings) {
  CV_Assert(probability.type() == CV_32F);
  cv::Mat text = probability > settings.threshold;
  std::vector<std::vector<cv::Point>> contours;
  // RETR_LIST returns the outlines of holes along with the outer ones; both go through the same
  // size and score tests.
  cv::findContours(text, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
  std::vector<DetectedLine> lines;
  for (const auto& contour : contours) {
    const cv::RotatedRect shrunk = cv::minAreaRect(contour);
    // The size test comes before the score because it is cheap, while MeanInside has to draw a
    // mask.
    if (std::min(shrunk.size.width, shrunk.size.height) < settings.minSide) continue;
    const float score = MeanInside(probability, shrunk);
    if (score < settings.boxScore) continue;
    // The network marks a shrunken core of each text region, so the box is grown back to the
    // text's full size. The score is taken before that, while the box covers only the core.
    const cv::RotatedRect grown = Unclip(shrunk, settings.unclipRatio);
    if (std::min(grown.size.width, grown.size.height) < settings.minSide + 2) continue;
    lines.push_back({grown, score});
  }
  return lines;
}

// A level box may be described with its sides swapped and an angle near 90, so the distance to the
// nearest multiple of 90 counts: 88 and -2 are both 2 degrees off and level, 45 is not.
bool IsLevel(const cv::RotatedRect& box) {
  const float angle = std::fmod(std::abs(box.angle), 90.0f);
  return std::min(angle, 90.0f - angle) < 3.0f;
}

namespace {

// Same row: the vertical extents overlap by more than half the smaller height, and neither is
// more than half as tall again as the other.
bool SameRow(const cv::Rect2f& a, const cv::Rect2f& b) {
  // Negative when one box lies wholly above the other, which fails the test below. For heights, 20
  // and 28 pass, as 28 is at most 30; 20 and 32 do not.
  const float overlap = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  const float lower = std::min(a.height, b.height), higher = std::max(a.height, b.height);
  return overlap > 0.5f * lower && higher <= 1.5f * lower;
}

cv::RotatedRect FromRect(const cv::Rect2f& r) {
  return cv::RotatedRect({r.x + r.width / 2, r.y + r.height / 2}, r.size(), 0);
}

} // namespace

// Boxes that are not level pass through untouched and come first in the result, followed by the
// joined lines, so the result is not in reading order. Joined lines are upright rectangles: a
// slight tilt under IsLevel's limit is dropped.
std::vector<cv::RotatedRect> MergeRowNeighbours(const std::vector<cv::RotatedRect>& boxes, double maxGap,
                                                const std::vector<Gutter>& gutters) {
  std::vector<cv::RotatedRect> out;
  std::vector<cv::Rect2f> level;
  for (const cv::RotatedRect& box : boxes) {
    if (IsLevel(box))
      level.push_back(box.boundingRect2f());
    else
      out.push_back(box);
  }
  // Joining looks only for a line that ends before the box, so boxes have to arrive from left to
  // right.
  std::sort(level.begin(), level.end(), [](const cv::Rect2f& a, const cv::Rect2f& b) { return a.x < b.x; });
  // Left to right, each box joins the first line of its row that ends close enough before it.
  std::vector<cv::Rect2f> lines;
  for (const cv::Rect2f& r : level) {
    auto joined = std::find_if(lines.begin(), lines.end(), [&](const cv::Rect2f& line) {
      const float gap = r.x - (line.x + line.width);
      // Justified columns stretch a short line's spaces to the column's width.
      const double allowed = (InColumns(line, gutters) ? 2.0 : 1.0) * maxGap;
      return SameRow(line, r) && gap < allowed * std::min(line.height, r.height) && !AcrossGutter(line, r, gutters);
    });
    // A joined line grows to the rectangle around both, and later boxes are compared with that
    // larger one.
    if (joined == lines.end())
      lines.push_back(r);
    else
      *joined |= r;
  }
  for (const cv::Rect2f& line : lines)
    out.push_back(FromRect(line));
  return out;
}

// Ordering uses the upright bounding rectangles, but the boxes themselves keep their tilt;
// ReadingOrder's indices pick them from the input.
void SortReadingOrder(std::vector<cv::RotatedRect>& boxes, const std::vector<Gutter>& gutters) {
  std::vector<cv::Rect2f> rects;
  for (const cv::RotatedRect& box : boxes)
    rects.push_back(box.boundingRect2f());
  std::vector<cv::RotatedRect> ordered;
  for (const std::size_t i : ReadingOrder(rects, gutters))
    ordered.push_back(boxes[i]);
  boxes = std::move(ordered);
}

// Returns top left, top right, bottom right, bottom left, whatever angle the box is described
// with: 100 x 20 at 0 degrees and 20 x 100 at 90 give the same corners.
std::vector<cv::Point2f> OrderedCorners(const cv::RotatedRect& box) {
  cv::Point2f p[4];
  box.points(p);
  // Sorted by x, the two leftmost make the left side; each side's upper point is its top.
  std::sort(p, p + 4, [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });
  const auto [tl, bl] = p[0].y <= p[1].y ? std::pair(p[0], p[1]) : std::pair(p[1], p[0]);
  const auto [tr, br] = p[2].y <= p[3].y ? std::pair(p[2], p[3]) : std::pair(p[3], p[2]);
  return {tl, tr, br, bl};
}

} // namespace ocrdesk
