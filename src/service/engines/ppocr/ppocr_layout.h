#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace ocrdesk {

// A white strip between two columns of text: nothing is written inside it from top to bottom.
struct Gutter {
  cv::Rect2f area;
};

struct GutterSettings {
  // All in line heights (the median height of the boxes).
  double minWidth = 0.8;  // word spaces are narrower, even where the map breaks a line at them
  double minRows = 3.0;   // text must stand beside it on both sides for this many lines
  double minColumn = 8.0; // the text on each side is at least this wide: labels and their values
                          // in a dialog are not columns
};

// The gutters among level line boxes. A picture is swept by horizontal scan lines half a line
// height apart; a white run of a scan line that continues, narrowing, down the following ones is a
// gutter when text stands on both sides of it on enough scan lines. Scan lines that cross no box
// (the space between paragraphs) keep it going; a box across it ends it (a heading over the
// columns). A chat window's bubbles, left and right in turn, never stand side by side, so their
// white runs are no gutters.
std::vector<Gutter> FindGutters(const std::vector<cv::Rect2f>& boxes, const GutterSettings& settings = {});

// Whether a line joining the two boxes (side by side on one row) would cross a gutter.
bool AcrossGutter(const cv::Rect2f& left, const cv::Rect2f& right, const std::vector<Gutter>& gutters);

// Whether the box stands on a row beside a gutter: the page is set in columns there.
bool InColumns(const cv::Rect2f& box, const std::vector<Gutter>& gutters);

// The boxes' reading order as indices into them: the page is cut at its gutters into blocks, read
// top to bottom where one lies above the other and left to right where they stand beside a
// gutter; inside a block, rows top to bottom and left to right within a row. Without gutters this
// is the row order alone.
std::vector<std::size_t> ReadingOrder(const std::vector<cv::Rect2f>& boxes,
                                      const std::vector<Gutter>& gutters);

} // namespace ocrdesk
