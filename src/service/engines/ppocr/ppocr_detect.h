#pragma once

#include <opencv2/core.hpp>

#include <vector>

#include "service/engines/ppocr/ppocr_layout.h"

namespace ocrdesk {

// The size the detection network is run at: the picture scaled by `scale` and about maxPixels in
// all at most (scaled down further when it would be more), then padded on the right and at the
// bottom to multiples of 32 (the network halves the picture five times), at least 32. Padding
// rather than stretching to the multiple keeps the glyphs at the height the scale chose: on a
// crop one line high, rounding its height to 32 squeezed or stretched the text by up to a third.
struct DetectionSize {
  int width = 0; // the network's input, padding included
  int height = 0;
  cv::Size scaled;     // the picture scaled, within the input
  double scaleX = 1.0; // network pixels per picture pixel
  double scaleY = 1.0;
};
DetectionSize DetectionSizeFor(int width, int height, double scale, double maxPixels);

// The picture as the detection network takes it: scaled, in three channels, padded with white
// (the prepared picture's ground).
cv::Mat DetectionInput(const cv::Mat& picture, const DetectionSize& size);

struct DetectionScaleSettings {
  // Glyph height the detection network finds lines best at: small screen text is enlarged to it,
  // large text (a 300-dpi scan's 30-40 px) shrunk to it, which costs a fraction of the time.
  double glyphHeight = 24.0;
  double minScale = 0.25; // a bound for a glyph estimate thrown by large shapes
  double maxScale = 3.0;
};

// The scale the picture is detected at, before the pixel budget: 1 when the glyph height is
// unknown (0). A picture one tile holds at its own size (a screen) is not enlarged past the tile:
// a second tile would cost as much as the first for a little more size.
double DetectionScale(cv::Size picture, double glyphHeight, const DetectionScaleSettings& settings, int tile);

// The network runs on tiles of a large picture: OpenCV 4.6 crashes inside it (a segmentation
// fault, not an error) on inputs of 2048 x 2048, 512 x 4096 or 128 x 8192, while every size up to
// 1920 x 1920 that was tried runs. Tiles overlap, so a line cut by one tile's edge lies whole in
// its neighbour; each line is kept by the tile whose core (the tile less half the overlap on every
// side it shares) holds its centre.
struct DetectionTile {
  cv::Rect area;
  cv::Rect core;
};
std::vector<DetectionTile> DetectionTiles(cv::Size picture, int tile, int overlap);

// A box found on the network's input, in the picture's pixels.
cv::RotatedRect ToPictureBox(const cv::RotatedRect& box, const DetectionSize& size);

struct DbSettings {
  float threshold = 0.3f;   // a pixel is text when its probability is above this
  float boxScore = 0.6f;    // a region is a line when its mean probability is at least this
  double unclipRatio = 1.5; // the map marks a shrunk line; grown back by area * ratio / perimeter
  double minSide = 3.0;     // regions thinner than this (network pixels) are noise
};

// A line found on the probability map, in the map's pixels.
struct DetectedLine {
  cv::RotatedRect box;
  float score = 0;
};

// DB post-processing of a [H, W] probability map (CV_32F): the regions above the threshold whose
// mean probability reaches the box score, each grown by the unclip distance.
std::vector<DetectedLine> LinesFromProbability(const cv::Mat& probability, const DbSettings& settings = {});

// The rectangle grown on every side by area * ratio / perimeter, as the DB model was trained to
// expect (it marks each line shrunk by that much).
cv::RotatedRect Unclip(const cv::RotatedRect& box, double ratio);

// Whether the box is level: tilted by less than about 3 degrees from the picture's axes.
bool IsLevel(const cv::RotatedRect& box);

// Level boxes of one row whose gap is less than maxGap times their height become one line: the
// map breaks a line where its characters stand apart (a terminal's wide cells, small text's word
// spaces), and a line read in pieces loses the context the recognition network reads it with.
// Boxes that are not level (tilted more than about 3 degrees) are left as they are, and boxes on
// the two sides of a gutter are never joined: they belong to different columns. Beside a gutter
// the gap may be twice as wide (justified text).
std::vector<cv::RotatedRect> MergeRowNeighbours(const std::vector<cv::RotatedRect>& boxes, double maxGap,
                                                const std::vector<Gutter>& gutters = {});

// Lines in reading order (see ReadingOrder): block by block, as the gutters cut the page, and
// within a block top to bottom, left to right among lines whose vertical extents overlap by more
// than half the smaller height (the same visual row).
void SortReadingOrder(std::vector<cv::RotatedRect>& boxes, const std::vector<Gutter>& gutters = {});

// The four corners of the box in the order top-left, top-right, bottom-right, bottom-left of the
// text, taking the longer side as the text's direction.
std::vector<cv::Point2f> OrderedCorners(const cv::RotatedRect& box);

} // namespace ocrdesk
