#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace ocrdesk {

// Rows [top, bottom) of one line of text within a region.
struct RowSpan {
  int top = 0;
  int bottom = 0;
  bool operator==(const RowSpan&) const = default;
};

struct LineSplitSettings {
  // A line's ink is at least this many rows tall (about two thirds of its glyph height): a cut
  // never falls closer than that to the first or last inked row of either side.
  int minLine = 8;
  // A valley between two lines holds at most this share of the ink of the lower of the peaks on
  // its two sides (descenders and ascenders of touching lines still cross it; the dip in the
  // middle of one line's small letters is far shallower).
  double valley = 0.25;
  // Most of the pieces must be at least this many times wider than tall, or the region is a
  // column of vertical text, whose characters the rows would cut apart.
  double lineAspect = 1.5;
};

// The lines of a region that may hold several, from its ink (CV_8U, non-zero where there is ink):
// cut recursively at the deepest valley of the row profile that is deep enough, each line running
// from the valley above it to the one below, so ascenders and descenders stay with their line. The
// whole region as one span when it holds one line.
std::vector<RowSpan> SplitLines(const cv::Mat& ink, const LineSplitSettings& settings);

// The lines of a region (see SplitLines) as rectangles in its pixels: each line's rows, and the
// columns its ink spans with a margin of a fifth of its height at either end (the last line of a
// paragraph is short). The whole region when it holds one line.
std::vector<cv::Rect> LinesOfRegion(const cv::Mat& ink, const LineSplitSettings& settings);

// Ink of a line picture or region: the smaller side of Otsu's threshold, whichever is darker, as 1.
cv::Mat InkOf(const cv::Mat& picture);

// The height most of the region's glyphs reach: a high percentile of the heights of its inked
// shapes (capitals and ascenders in Latin text, whole characters of CJK text at screen sizes). 0
// when there is no ink.
int GlyphHeightOf(const cv::Mat& ink);

} // namespace ocrdesk
