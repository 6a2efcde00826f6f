#include "service/engines/ppocr/ppocr_layout.h"

#include <algorithm>
#include <numeric>

namespace ocrdesk {

namespace {

float MedianHeight(const std::vector<cv::Rect2f>& boxes) {
  std::vector<float> heights;
  for (const cv::Rect2f& b : boxes)
    heights.push_back(b.height);
  std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2),
                   heights.end());
  return heights[heights.size() / 2];
}

// A white run of one scan line at least the gutter's width wide, with the width of the text on
// either side of it up to the next such run (0 where the run reaches the text's outer edge).
struct WhiteRun {
  float left, right;
  float textLeft, textRight;
  bool Bounded() const { return textLeft > 0 && textRight > 0; }
};

std::vector<WhiteRun> WhiteRunsOf(const std::vector<std::pair<float, float>>& spans, float from, float to,
                                  float minWidth) {
  // Stretches of text: the spans joined across every gap narrower than a gutter.
  std::vector<std::pair<float, float>> stretches;
  for (const auto& span : spans) {
    if (!stretches.empty() && span.first - stretches.back().second < minWidth)
      stretches.back().second = std::max(stretches.back().second, span.second);
    else
      stretches.push_back(span);
  }
  std::vector<WhiteRun> runs;
  const auto width = [](const std::pair<float, float>& s) { return s.second - s.first; };
  if (stretches.front().first - from >= minWidth)
    runs.push_back({from, stretches.front().first, 0, width(stretches.front())});
  for (std::size_t i = 0; i + 1 < stretches.size(); ++i)
    runs.push_back(
        {stretches[i].second, stretches[i + 1].first, width(stretches[i]), width(stretches[i + 1])});
  if (to - stretches.back().second >= minWidth)
    runs.push_back({stretches.back().second, to, width(stretches.back()), 0});
  return runs;
}

// A white run followed down the scan lines: where it is now, where it began, and the scan lines
// on which text stood on both sides of it, with where that text ends and how wide it is. It is
// followed from each scan line to the next alone, not narrowed to what all of them share, so the
// gutter of a skewed scan is followed down its slant.
struct Candidate {
  float left, right, top, bottom;
  std::vector<float> lefts, rights, textLeft, textRight;

  void Saw(const WhiteRun& run) {
    if (!run.Bounded()) return;
    lefts.push_back(run.left);
    rights.push_back(run.right);
    textLeft.push_back(run.textLeft);
    textRight.push_back(run.textRight);
  }
};

float Median(std::vector<float> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2),
                   values.end());
  return values[values.size() / 2];
}

class GutterSweep {
public:
  GutterSweep(const GutterSettings& settings, float lineHeight) : settings_(settings), height_(lineHeight) {}

  // spans: the boxes the scan line crosses, as (left, right).
  void ScanLine(float y, const std::vector<std::pair<float, float>>& spans,
                const std::vector<WhiteRun>& runs) {
    std::vector<Candidate> next;
    std::vector<bool> used(runs.size(), false);
    for (const Candidate& c : open_) {
      if (FollowInto(c, y, runs, used, next)) continue;
      // Only a gutter already seen between text goes on without a run; a wide white run would
      // reach past a heading that does not cross all of it.
      if (Spanned(c, spans) || c.lefts.empty() || c.right - c.left > 4 * height_) {
        Close(c);
      } else {
        Candidate carried = c;
        carried.bottom = y;
        Keep(next, std::move(carried));
      }
    }
    for (std::size_t i = 0; i < runs.size(); ++i)
      if (!used[i]) {
        Candidate fresh{runs[i].left, runs[i].right, y, y, {}, {}, {}, {}};
        fresh.Saw(runs[i]);
        Keep(next, std::move(fresh));
      }
    open_ = std::move(next);
  }

  std::vector<Gutter> Finish(float step) {
    for (const Candidate& c : open_)
      Close(c);
    open_.clear();
    for (Gutter& g : found_) {
      g.area.y -= step / 2;
      g.area.height += step;
    }
    return found_;
  }

private:
  float MinWidth() const { return static_cast<float>(settings_.minWidth) * height_; }

  // The candidate carried on into each run of the scan line it overlaps; false when it overlaps
  // none.
  bool FollowInto(const Candidate& c, float y, const std::vector<WhiteRun>& runs, std::vector<bool>& used,
                  std::vector<Candidate>& next) const {
    bool continued = false;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const float left = std::max(c.left, runs[i].left), right = std::min(c.right, runs[i].right);
      if (right - left < MinWidth()) continue;
      Candidate grown = c;
      grown.bottom = y;
      // A run much wider than the gutter is a column left blank here (a paragraph's end): the
      // gutter keeps its place through it, and the gutter of the next column keeps its own.
      if (runs[i].right - runs[i].left <= 2 * (c.right - c.left)) {
        grown.left = runs[i].left;
        grown.right = runs[i].right;
        grown.Saw(runs[i]);
      } else {
        grown.left = left;
        grown.right = right;
      }
      Keep(next, std::move(grown));
      used[i] = continued = true;
    }
    return continued;
  }

  // The map now and then runs a column's line on into the gutter until it meets the next
  // column's, or finds a speck in it; only a line well across it (a heading) ends it.
  bool Spanned(const Candidate& c, const std::vector<std::pair<float, float>>& spans) const {
    const float margin = height_ / 2;
    return std::any_of(spans.begin(), spans.end(), [&](const std::pair<float, float>& span) {
      return span.first <= c.left - margin && span.second >= c.right + margin;
    });
  }

  // Two runs followed to the same place are one; the one that began higher knows more of it.
  static void Keep(std::vector<Candidate>& list, Candidate c) {
    for (Candidate& other : list)
      if (other.left == c.left && other.right == c.right) {
        if (c.textLeft.size() > other.textLeft.size() ||
            (c.textLeft.size() == other.textLeft.size() && c.top < other.top))
          other = std::move(c);
        return;
      }
    list.push_back(std::move(c));
  }

  void Close(const Candidate& c) {
    // Scan lines are half a line apart, so a line of text beside it counts twice.
    if (static_cast<double>(c.textLeft.size()) < 2 * settings_.minRows) return;
    const float minColumn = static_cast<float>(settings_.minColumn) * height_;
    if (Median(c.textLeft) < minColumn || Median(c.textRight) < minColumn) return;
    // Where the text beside it mostly ends and begins: the middle of a slant.
    const float left = Median(c.lefts), right = Median(c.rights);
    found_.push_back({cv::Rect2f(left, c.top, right - left, c.bottom - c.top)});
  }

  GutterSettings settings_;
  float height_;
  std::vector<Candidate> open_;
  std::vector<Gutter> found_;
};

// Whether a line on the scan line runs well past both sides of the gutter; one the map ran on
// into the next column's ends about where that one begins.
bool Spanned(const std::vector<cv::Rect2f>& boxes, const cv::Rect2f& gutter, float y, float margin) {
  return std::any_of(boxes.begin(), boxes.end(), [&](const cv::Rect2f& b) {
    return b.y <= y && y < b.y + b.height && b.x <= gutter.x - margin &&
           b.x + b.width >= gutter.x + gutter.width + margin;
  });
}

// A column's first or last line that the map ran on into the next column's closes the gutter's
// white run there, so the gutter is drawn on past it, up to a line, unless a line spans it.
void ReachPastBleeds(const std::vector<cv::Rect2f>& boxes, float lineHeight, Gutter& g) {
  const float step = lineHeight / 2;
  for (int i = 0; i < 3 && !Spanned(boxes, g.area, g.area.y - step, step); ++i) {
    g.area.y -= step;
    g.area.height += step;
  }
  for (int i = 0; i < 3 && !Spanned(boxes, g.area, g.area.y + g.area.height + step, step); ++i)
    g.area.height += step;
}

} // namespace

std::vector<Gutter> FindGutters(const std::vector<cv::Rect2f>& boxes, const GutterSettings& settings) {
  if (boxes.empty()) return {};
  const float height = MedianHeight(boxes);
  if (height <= 0) return {};
  float left = boxes.front().x, right = left + boxes.front().width;
  float top = boxes.front().y, bottom = top + boxes.front().height;
  for (const cv::Rect2f& b : boxes) {
    left = std::min(left, b.x);
    right = std::max(right, b.x + b.width);
    top = std::min(top, b.y);
    bottom = std::max(bottom, b.y + b.height);
  }
  const float step = height / 2;
  GutterSweep sweep(settings, height);
  for (float y = top + step / 2; y < bottom; y += step) {
    std::vector<std::pair<float, float>> spans;
    for (const cv::Rect2f& b : boxes)
      if (b.y <= y && y < b.y + b.height) spans.emplace_back(b.x, b.x + b.width);
    // A scan line between rows says nothing: the gutter goes on through it.
    if (spans.empty()) continue;
    std::sort(spans.begin(), spans.end());
    sweep.ScanLine(y, spans, WhiteRunsOf(spans, left, right, static_cast<float>(settings.minWidth) * height));
  }
  std::vector<Gutter> gutters = sweep.Finish(step);
  for (Gutter& g : gutters)
    ReachPastBleeds(boxes, height, g);
  return gutters;
}

bool AcrossGutter(const cv::Rect2f& left, const cv::Rect2f& right, const std::vector<Gutter>& gutters) {
  // Where the two meet: the gap between them, or where they overlap when the map ran one into the
  // other.
  const float from = std::min(left.x + left.width, right.x), to = std::max(left.x + left.width, right.x);
  const float y = (std::max(left.y, right.y) + std::min(left.y + left.height, right.y + right.height)) / 2;
  // Overlapping is enough: a skewed gutter's rectangle stands a little into the text at its ends.
  return std::any_of(gutters.begin(), gutters.end(), [&](const Gutter& g) {
    return std::min(to, g.area.x + g.area.width) >= std::max(from, g.area.x) && g.area.y <= y &&
           y <= g.area.y + g.area.height;
  });
}

namespace {

cv::Point2f Centre(const cv::Rect2f& r) {
  return {r.x + r.width / 2, r.y + r.height / 2};
}

bool Beside(const cv::Rect2f& box, const Gutter& g) {
  const float y = Centre(box).y;
  return y >= g.area.y && y <= g.area.y + g.area.height;
}

} // namespace

bool InColumns(const cv::Rect2f& box, const std::vector<Gutter>& gutters) {
  return std::any_of(gutters.begin(), gutters.end(), [&](const Gutter& g) { return Beside(box, g); });
}

namespace {

// Rows top to bottom, left to right within a row. A plain sort by (row, x) is not a strict order
// when rows are told by overlap, so each line joins the row of the line above it instead.
void RowOrder(const std::vector<cv::Rect2f>& boxes, std::vector<std::size_t> ids,
              std::vector<std::size_t>& out) {
  std::stable_sort(ids.begin(), ids.end(),
                   [&](std::size_t a, std::size_t b) { return boxes[a].y < boxes[b].y; });
  std::vector<std::vector<std::size_t>> rows;
  for (const std::size_t id : ids) {
    const cv::Rect2f& r = boxes[id];
    if (!rows.empty()) {
      const cv::Rect2f& last = boxes[rows.back().front()];
      const float overlap = std::min(r.y + r.height, last.y + last.height) - std::max(r.y, last.y);
      if (overlap > 0.5f * std::min(r.height, last.height)) {
        rows.back().push_back(id);
        continue;
      }
    }
    rows.push_back({id});
  }
  for (auto& row : rows) {
    std::stable_sort(row.begin(), row.end(),
                     [&](std::size_t a, std::size_t b) { return Centre(boxes[a]).x < Centre(boxes[b]).x; });
    out.insert(out.end(), row.begin(), row.end());
  }
}

// The highest gutter with lines of this part of the page on both of its sides.
const Gutter* CuttingGutter(const std::vector<cv::Rect2f>& boxes, const std::vector<std::size_t>& ids,
                            const std::vector<Gutter>& gutters) {
  const Gutter* best = nullptr;
  for (const Gutter& g : gutters) {
    bool left = false, right = false;
    for (const std::size_t id : ids) {
      if (!Beside(boxes[id], g)) continue;
      const float x = Centre(boxes[id]).x;
      left = left || x < g.area.x;
      right = right || x > g.area.x + g.area.width;
    }
    if (left && right && (best == nullptr || g.area.y < best->area.y)) best = &g;
  }
  return best;
}

void BlockOrder(const std::vector<cv::Rect2f>& boxes, const std::vector<std::size_t>& ids,
                const std::vector<Gutter>& gutters, std::vector<std::size_t>& out) {
  const Gutter* g = CuttingGutter(boxes, ids, gutters);
  if (g == nullptr) return RowOrder(boxes, ids, out);
  // What stands above the gutter, then its left side, its right side, and what is below it.
  std::vector<std::size_t> above, left, right, below;
  const float middle = g->area.x + g->area.width / 2;
  for (const std::size_t id : ids) {
    const cv::Point2f c = Centre(boxes[id]);
    if (c.y < g->area.y)
      above.push_back(id);
    else if (c.y > g->area.y + g->area.height)
      below.push_back(id);
    else
      (c.x < middle ? left : right).push_back(id);
  }
  for (const auto* part : {&above, &left, &right, &below})
    if (!part->empty()) BlockOrder(boxes, *part, gutters, out);
}

} // namespace

std::vector<std::size_t> ReadingOrder(const std::vector<cv::Rect2f>& boxes,
                                      const std::vector<Gutter>& gutters) {
  std::vector<std::size_t> ids(boxes.size());
  std::iota(ids.begin(), ids.end(), std::size_t{0});
  std::vector<std::size_t> out;
  out.reserve(boxes.size());
  if (!ids.empty()) BlockOrder(boxes, ids, gutters, out);
  return out;
}

} // namespace ocrdesk
