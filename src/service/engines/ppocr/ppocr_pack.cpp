/*
 * Arranges short text lines side by side in one input of the recognition network and hands the
 * characters read back to their lines. PackLines chooses the groups; for one group, PackOffsets
 * places the lines, PackedBlob draws them there, and PackedSpans and SplitPacked undo the placing.
 * These agree only if they get the same widths, gap and offsets, since each rounds widths up to
 * whole steps in the same way.
 */
#include "service/engines/ppocr/ppocr_pack.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace ocrdesk {

namespace {

// Rounds up to a multiple of kPackStep: 1 gives 8, 8 stays 8, 9 gives 16. Negative counts become
// 0.
int WholeSteps(int columns) {
  return (std::max(0, columns) + kPackStep - 1) / kPackStep * kPackStep;
}

// The middle of a character's steps, in half steps so that it stays whole.
int HalfStepMiddle(const CtcCharacter& c) {
  // lastStep is included, so steps 14 to 15 cover [14, 16), whose middle 15 is returned as 30.
  return c.firstStep + c.lastStep + 1;
}

// The line whose span, grown to the middles of the gaps beside it, holds the half-step position.
std::size_t LineAt(int halfStep, const std::vector<StepSpan>& spans) {
  // end + first is twice the gap's middle, the same half-step unit as halfStep. Spans [0, 13) and
  // [17, 24) part at 30, and 30 itself goes left. spans must not be empty, or the size() - 1 below
  // wraps round.
  for (std::size_t k = 0; k + 1 < spans.size(); ++k)
    if (halfStep <= spans[k].end + spans[k + 1].first) return k;
  return spans.size() - 1;
}

} // namespace

std::vector<LineRange> PackLines(const std::vector<int>& widths, const PackSettings& settings) {
  std::vector<LineRange> groups;
  int used = 0;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    const int width = WholeSteps(widths[i]);
    // With width 1280 and gap 32, lines of 600, 600 and 100 columns give 600 + 32 + 600 = 1232,
    // which fits; adding 32 + 104 makes 1368, so the third opens a new group.
    if (!groups.empty() && used + WholeSteps(settings.gap) + width <= settings.width) {
      groups.back().end = i + 1;
      used += WholeSteps(settings.gap) + width;
      continue;
    }
    groups.push_back({i, i + 1});
    used = width;
  }
  return groups;
}

std::vector<int> PackOffsets(const std::vector<int>& widths, int gap) {
  std::vector<int> offsets;
  int next = 0;
  for (const int width : widths) {
    offsets.push_back(next);
    // Widths 100 and 50 with a gap of 32 start at 0 and 104 + 32 = 136.
    next += WholeSteps(width) + WholeSteps(gap);
  }
  return offsets;
}

cv::Range InkedRange(const std::vector<bool>& blank, int margin) {
  const auto first = std::find(blank.begin(), blank.end(), false);
  if (first == blank.end()) return {0, static_cast<int>(blank.size())};
  const auto last = std::find(blank.rbegin(), blank.rend(), false);
  const int from = static_cast<int>(first - blank.begin());
  // Counting back from rend gives the index just past the last inked column: ink in columns 20 to
  // 59 makes from 20 and to 60.
  const int to = static_cast<int>(blank.rend() - last);
  return {std::max(0, from - margin), std::min(static_cast<int>(blank.size()), to + margin)};
}

std::vector<StepSpan> PackedSpans(const std::vector<int>& widths, const std::vector<int>& offsets) {
  std::vector<StepSpan> spans;
  // The offsets are whole steps, so the division is exact: widths 100 and 50 at 0 and 136 cover
  // steps [0, 13) and [17, 24).
  for (std::size_t k = 0; k < widths.size() && k < offsets.size(); ++k)
    spans.push_back({offsets[k] / kPackStep, (offsets[k] + WholeSteps(widths[k])) / kPackStep});
  return spans;
}

std::vector<std::vector<CtcCharacter>> SplitPacked(const std::vector<CtcCharacter>& characters,
                                                   const std::vector<StepSpan>& spans) {
  std::vector<std::vector<CtcCharacter>> lines(spans.size());
  if (spans.empty()) return lines;
  for (CtcCharacter c : characters) {
    const std::size_t k = LineAt(HalfStepMiddle(c), spans);
    // A character taken from the gap can end up with steps below 0 or past its line's end: step 16
    // given to a line starting at 17 becomes -1.
    c.firstStep -= spans[k].first;
    c.lastStep -= spans[k].first;
    lines[k].push_back(c);
  }
  return lines;
}

cv::Mat PackedBlob(const std::vector<cv::Mat>& lines, const std::vector<int>& offsets, int width) {
  const int rows = lines.empty() ? 0 : lines.front().rows;
  const int sizes[] = {1, 3, rows, width};
  cv::Mat blob(4, sizes, CV_32F, cv::Scalar(0));
  for (std::size_t k = 0; k < lines.size() && k < offsets.size(); ++k) {
    // A line reaching past the blob's right edge is cut there; one starting beyond it is skipped.
    const int columns = std::min(lines[k].cols, width - offsets[k]);
    if (columns <= 0) continue;
    cv::Mat scaled;
    lines[k].colRange(0, columns).convertTo(scaled, CV_32F, 1.0 / 127.5, -1.0);
    if (scaled.channels() == 1) cv::cvtColor(scaled, scaled, cv::COLOR_GRAY2BGR);
    std::vector<cv::Mat> planes;
    cv::split(scaled, planes);
    for (int c = 0; c < 3; ++c) {
      // A header over the blob's own memory, so the copy below writes straight into channel c. The
      // pictures must share the first one's height for the sizes to match.
      cv::Mat plane(rows, width, CV_32F, blob.ptr<float>(0, c));
      planes[static_cast<std::size_t>(c)].copyTo(plane(cv::Rect(offsets[k], 0, columns, rows)));
    }
  }
  return blob;
}

} // namespace ocrdesk
