/*
 * Finds the separate text lines in a region by counting its ink row by row. InkOf turns a picture
 * into a mask of 0 and 1, the form the other entry points work on: GlyphHeightOf measures the
 * shapes in it, and LinesOfRegion makes rectangles of the row spans SplitLines returns. SplitLines
 * takes one profile of the mask, and the recursive Split works on its row counts alone, so spans
 * stay in the mask's own coordinates at every depth.
 */
#include "service/engines/ppocr/ppocr_split.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace ocrdesk {

namespace {

struct Profile {
  std::vector<int> rows;       // inked pixels per row
  std::vector<int> left, right; // the row's first and last inked columns, -1 when blank
};

Profile ProfileOf(const cv::Mat& ink) {
  Profile p;
  p.rows.assign(static_cast<std::size_t>(ink.rows), 0);
  p.left.assign(p.rows.size(), -1);
  p.right.assign(p.rows.size(), -1);
  for (int y = 0; y < ink.rows; ++y) {
    const auto* row = ink.ptr<std::uint8_t>(y);
    for (int x = 0; x < ink.cols; ++x) {
      if (row[x] == 0) continue;
      const auto i = static_cast<std::size_t>(y);
      ++p.rows[i];
      if (p.left[i] < 0) p.left[i] = x;
      p.right[i] = x;
    }
  }
  return p;
}

// The first and last inked rows of [top, bottom), or an empty range.
std::pair<int, int> InkedRows(const std::vector<int>& rows, int top, int bottom) {
  int first = top, last = bottom - 1;
  while (first <= last && rows[static_cast<std::size_t>(first)] == 0)
    ++first;
  while (last >= first && rows[static_cast<std::size_t>(last)] == 0)
    --last;
  return {first, last};
}

int PeakOf(const std::vector<int>& rows, int from, int to) {
  return *std::max_element(rows.begin() + from, rows.begin() + to);
}

// The middle of the first run of the least inked rows of [from, to), where lines part best.
int DeepestRow(const std::vector<int>& rows, int from, int to) {
  const auto lowest = std::min_element(rows.begin() + from, rows.begin() + to);
  const int start = static_cast<int>(lowest - rows.begin());
  int end = start;
  while (end + 1 < to && rows[static_cast<std::size_t>(end + 1)] == *lowest)
    ++end;
  return (start + end + 1) / 2;
}

// The spans it appends run from top to bottom and cover [top, bottom) without gap or overlap,
// blank rows included. A blank range ends the recursion, since from is then not below to.
void Split(const std::vector<int>& rows, int top, int bottom, const LineSplitSettings& settings,
           std::vector<RowSpan>& out) {
  const auto [first, last] = InkedRows(rows, top, bottom);
  // With minLine 8 and ink in rows 0 to 19, from is 8 and to is 12: the cut falls in rows 8 to 11.
  // minLine must be at least 1, or cut could equal first and PeakOf would search an empty range.
  const int from = first + settings.minLine, to = last - settings.minLine + 1;
  if (from < to) {
    const int cut = DeepestRow(rows, from, to);
    const int lower = std::min(PeakOf(rows, first, cut), PeakOf(rows, cut, last + 1));
    // With peaks of 40 and 24 inked pixels and a valley of 0.25, the cut row may hold at most 6.
    if (rows[static_cast<std::size_t>(cut)] <= settings.valley * lower) {
      Split(rows, top, cut, settings, out);
      Split(rows, cut, bottom, settings, out);
      return;
    }
  }
  out.push_back({top, bottom});
}

// Width is taken between the outermost inked columns of the whole span, gaps between words
// included; 10 inked rows need 15 columns at an aspect of 1.5.
bool LooksLikeALine(const Profile& p, const RowSpan& span, double aspect) {
  const auto [first, last] = InkedRows(p.rows, span.top, span.bottom);
  if (first > last) return false;
  int left = -1, right = -1;
  for (int y = first; y <= last; ++y) {
    const auto i = static_cast<std::size_t>(y);
    if (p.left[i] < 0) continue;
    left = left < 0 ? p.left[i] : std::min(left, p.left[i]);
    right = std::max(right, p.right[i]);
  }
  return right - left + 1 >= aspect * (last - first + 1);
}

} // namespace

std::vector<RowSpan> SplitLines(const cv::Mat& ink, const LineSplitSettings& settings) {
  CV_Assert(ink.type() == CV_8U);
  const RowSpan whole{0, ink.rows};
  if (ink.empty()) return {whole};
  const Profile profile = ProfileOf(ink);
  std::vector<RowSpan> spans;
  Split(profile.rows, 0, ink.rows, settings, spans);
  if (spans.size() < 2) return {whole};
  const auto lines = std::count_if(spans.begin(), spans.end(), [&](const RowSpan& span) {
    return LooksLikeALine(profile, span, settings.lineAspect);
  });
  // A strict majority is needed: one wide piece of two leaves the region whole, two of three split
  // it.
  return static_cast<std::size_t>(lines) * 2 > spans.size() ? spans : std::vector<RowSpan>{whole};
}

std::vector<cv::Rect> LinesOfRegion(const cv::Mat& ink, const LineSplitSettings& settings) {
  const std::vector<RowSpan> spans = SplitLines(ink, settings);
  if (spans.size() < 2) return {cv::Rect({0, 0}, ink.size())};
  std::vector<cv::Rect> lines;
  for (const RowSpan& span : spans) {
    cv::Mat columns;
    // Collapses the span to a single row, so that the points found run from left to right and the
    // first and last are the ink's ends.
    cv::reduce(ink.rowRange(span.top, span.bottom), columns, 0, cv::REDUCE_MAX);
    std::vector<cv::Point> inked;
    cv::findNonZero(columns, inked);
    if (inked.empty()) continue;
    const int margin = (span.bottom - span.top) / 5;
    const int left = std::max(0, inked.front().x - margin);
    const int right = std::min(ink.cols, inked.back().x + 1 + margin);
    lines.emplace_back(left, span.top, right - left, span.bottom - span.top);
  }
  return lines;
}

cv::Mat InkOf(const cv::Mat& picture) {
  cv::Mat grey, ink;
  if (picture.channels() == 3)
    cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
  else
    grey = picture;
  // Otsu's method picks the threshold, so the 0 passed is ignored. Dark pixels become 1 rather
  // than 255, which lets 1 - ink swap the two sides below.
  cv::threshold(grey, ink, 0, 1, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
  // Text covers less of a line than its ground does, whichever of the two is darker.
  if (cv::countNonZero(ink) * 2 > ink.rows * ink.cols) ink = 1 - ink;
  return ink;
}

int GlyphHeightOf(const cv::Mat& ink) {
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(ink, labels, stats, centroids, 8, CV_32S);
  std::vector<int> heights;
  for (int i = 1; i < count; ++i) {
    const int height = stats.at<int>(i, cv::CC_STAT_HEIGHT);
    // Specks, and rules or underlines, say nothing of the glyphs' size.
    if (height < 3 || stats.at<int>(i, cv::CC_STAT_WIDTH) > 40 * height) continue;
    heights.push_back(height);
  }
  if (heights.empty()) return 0;
  std::sort(heights.begin(), heights.end());
  // With 10 heights the index is 0.85 * 9 = 7.65, cut down to 7: the eighth smallest, so a few
  // oversized shapes do not set the result.
  return heights[static_cast<std::size_t>(0.85 * static_cast<double>(heights.size() - 1))];
}

} // namespace ocrdesk
