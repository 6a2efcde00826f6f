#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

#include "service/engines/ppocr/ppocr_text.h"

namespace ocrdesk {

// Short lines are read several to one recognition input, side by side. The network takes about as
// long per column whatever it reads, pads a short line to the width it was trained on, and rebuilds
// its buffers whenever its input changes width (about a third of reading a short line): one input
// of a fixed width for many short lines saves the padding and most of the rebuilding.

// The recognition network gives one time step per this many columns; lines start on a step.
constexpr int kPackStep = 8;

struct PackSettings {
  // Columns of one packed input; 0 reads every line alone.
  int width = 1280;
  // Blank columns between two lines: enough for the network to read the mid tone between them
  // as nothing, so no character of one runs into the next.
  int gap = 32;
};

// Lines [first, end), in reading order, read in one input.
struct LineRange {
  std::size_t first = 0;
  std::size_t end = 0;
  bool operator==(const LineRange&) const = default;
};

// The lines grouped so that each group fits one packed input: consecutive lines, greedily, each
// taking its width rounded up to a step, with a gap between two. widths are the widest each
// line's picture can be; a line too wide to share an input is a group of its own.
std::vector<LineRange> PackLines(const std::vector<int>& widths, const PackSettings& settings);

// Where each line of a group starts in its packed input, in columns (each a whole step).
std::vector<int> PackOffsets(const std::vector<int>& widths, int gap);

// The columns of a line picture worth reading: its ink with `margin` columns kept on either side,
// within the picture; the whole picture when it holds no ink. blank[x] tells whether column x
// holds none.
cv::Range InkedRange(const std::vector<bool>& blank, int margin);

// The steps [first, end) of the packed input that one line covers.
struct StepSpan {
  int first = 0;
  int end = 0;
};
std::vector<StepSpan> PackedSpans(const std::vector<int>& widths, const std::vector<int>& offsets);

// The characters read from a packed input given back to their lines, with steps counted from the
// line's own start. A character belongs to the line whose span holds the middle of its steps; one
// in a gap belongs to the nearer line (its left one at the gap's very middle), so none is lost.
std::vector<std::vector<CtcCharacter>> SplitPacked(const std::vector<CtcCharacter>& characters,
                                                   const std::vector<StepSpan>& spans);

// A recognition blob of line pictures (all of one height) side by side at the offsets, `width`
// columns wide: scaled into [-1, 1], with 0 (the mid tone the network was trained to pad with)
// around and between them.
cv::Mat PackedBlob(const std::vector<cv::Mat>& lines, const std::vector<int>& offsets, int width);

} // namespace ocrdesk
