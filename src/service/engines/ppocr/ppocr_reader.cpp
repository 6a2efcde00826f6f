#include "service/engines/ppocr/ppocr_reader.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "service/engines/ppocr/ppocr_layers.h"
#include "service/engines/ppocr/ppocr_split.h"
#include "service/engines/ppocr/ppocr_threads.h"

namespace ocrdesk {

namespace {

constexpr int kLineHeight = 48;
// The recognition network halves the width three times: one time step per 8 columns.
constexpr double kPixelsPerStep = 8.0;
// The largest lines say most surely which way a page reads; a few of them are enough.
constexpr std::size_t kPageTurnSample = 8;
// Windows per line: the network takes about as long on one window as the recognition network on
// a tenth of a long line, so few windows are judged (at the start and the end of a long line).
constexpr std::size_t kLineDirectionWindows = 2;
constexpr std::size_t kPageDirectionWindows = 3;
// Longer lines are squeezed to it (the warp's own bound is 32767): over 600 characters of text.
constexpr int kMaxLineWidth = 32000;
// Network pixels; see DetectionTiles. The overlap holds a few lines of text at the sizes the
// picture is scaled to.
constexpr int kDetectionTile = 1920;
constexpr int kDetectionOverlap = 256;
const cv::Size kDirectionSize(192, 48);
// Network inputs at least this large run faster with the spare cores than without; smaller ones
// (a short line, a crop's detection) run faster on one thread (see WideWork).
constexpr int kWideLine = 1600;
constexpr std::size_t kWideDetection = 100'000;
// The detection network keeps the buffers of its last input, some 215 bytes a network pixel.
// After a large input they are handed back; a small one's (a crop's, at most some 14 MB) are
// kept, since handing them back costs a pass on the smallest input and the next picture's buffers
// made anew, together as much as a crop's detection.
constexpr double kKeptDetectionPixels = 64'000;

cv::dnn::Net LoadNet(const std::filesystem::path& file) {
  UsePpOcrLayers();
  try {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(file.string());
    if (net.empty()) throw std::runtime_error("empty network");
    return net;
  } catch (const std::exception& e) {
    throw std::runtime_error("The model file " + file.string() +
                             " cannot be loaded; run scripts/fetch-models to make it again");
  }
}

double MeanConfidence(const std::vector<CtcCharacter>& characters) {
  double sum = 0;
  for (const CtcCharacter& c : characters)
    sum += c.confidence;
  return sum / static_cast<double>(characters.size());
}

// 0 when there are none.
float LeastConfidence(const std::vector<CtcCharacter>& characters) {
  float least = characters.empty() ? 0.0f : 1.0f;
  for (const CtcCharacter& c : characters)
    least = std::min(least, c.confidence);
  return least;
}

// The input of the network's closing softmax (past a last identity layer), or "" when it ends
// in something else.
std::string SoftmaxInput(cv::dnn::Net& net) {
  const std::vector<std::string> outputs = net.getUnconnectedOutLayersNames();
  if (outputs.size() != 1) return {};
  int id = net.getLayerId(outputs.front());
  for (int step = 0; step < 2; ++step) {
    const cv::Ptr<cv::dnn::Layer> layer = net.getLayer(id);
    const std::vector<cv::Ptr<cv::dnn::Layer>> inputs = net.getLayerInputs(id);
    if (inputs.size() != 1) return {};
    if (layer->type == "Softmax") return inputs.front()->name;
    if (layer->type != "Identity") return {};
    id = net.getLayerId(inputs.front()->name);
  }
  return {};
}

int RoundUp8(int n) {
  return (n + 7) / 8 * 8;
}

// A found line grown at its ends, and how it is cut out at the recognition height.
struct LineCut {
  cv::RotatedRect box;
  bool vertical = false; // a column of text, cut out standing and turned into a line
  int length = 0;        // the line picture's columns
};

LineCut CutOf(const cv::RotatedRect& found, double endMargin) {
  // The map's region of a small line stops at the first and last strokes, so round letters at the
  // ends (O, s) would lose their outer edge.
  LineCut cut{found};
  const float margin = static_cast<float>(endMargin) * std::min(found.size.width, found.size.height);
  (cut.box.size.width >= cut.box.size.height ? cut.box.size.width : cut.box.size.height) += 2 * margin;
  const std::vector<cv::Point2f> corners = OrderedCorners(cut.box);
  const double across = cv::norm(corners[1] - corners[0]);
  const double down = cv::norm(corners[3] - corners[0]);
  cut.vertical = down >= 1.5 * across;
  const double thickness = std::max(1.0, cut.vertical ? across : down);
  cut.length = std::clamp(static_cast<int>(std::lround(kLineHeight * (cut.vertical ? down : across) / thickness)), 1,
                          kMaxLineWidth);
  return cut;
}

std::vector<Gutter> GuttersOf(const std::vector<cv::RotatedRect>& boxes) {
  std::vector<cv::Rect2f> rects;
  for (const cv::RotatedRect& box : boxes)
    rects.push_back(box.boundingRect2f());
  return FindGutters(rects);
}

} // namespace

void SoftmaxRows(cv::Mat& rows) {
  CV_Assert(rows.type() == CV_32F);
  for (int r = 0; r < rows.rows; ++r) {
    cv::Mat row = rows.row(r);
    double highest = 0;
    cv::minMaxLoc(row, nullptr, &highest);
    row -= highest;
    cv::exp(row, row);
    row *= 1.0 / cv::sum(row)[0];
  }
}

cv::Mat LineBlob(const cv::Mat& line, int width) {
  return PackedBlob({line}, {0}, width);
}

PpOcrReader::PpOcrReader(const PpOcrModelFiles& files, const PpOcrSettings& settings)
    : settings_(settings), detection_(LoadNet(files.detection)), recognition_(LoadNet(files.recognition)),
      direction_(LoadNet(files.direction)), directionFile_(files.direction),
      recognitionLogits_(SoftmaxInput(recognition_)) {
  // With fusion on, OpenCV 4.6 gives a near-zero map once the detection input changes size (it
  // folds the batch normalisation after each deconvolution into its weights again at every new
  // size). Keeping OpenCV's fusion away from the deconvolutions alone mends that, but the fused
  // network took about 50 MB more at its peak on a full screen for 5-14 % less time.
  detection_.enableFusion(false);
  try {
    dictionary_ = Dictionary::FromText(ReadWholeFile(files.dictionary));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("The model file " + files.dictionary.string() + " is damaged (" + e.what() + ")");
  }
}

PageLines PpOcrReader::FindLines(const cv::Mat& picture, double glyphHeight, const Checkpoint& checkpoint) {
  const DetectionSize size =
      DetectionSizeFor(picture.cols, picture.rows,
                       DetectionScale(picture.size(), glyphHeight, settings_.detectionScale, kDetectionTile),
                       settings_.maxDetectionPixels);
  // A large input's buffers are handed back however FindLines ends: on its way, beside the page's
  // direction (on another core when there is one), or when it is stopped.
  struct Release {
    std::function<void()> shrink; // empty once done, or when nothing is to be handed back
    ~Release() {
      if (!shrink) return;
      try {
        shrink();
      } catch (const cv::Exception&) {
      }
    }
  } release;
  if (static_cast<double>(size.width) * size.height > kKeptDetectionPixels) release.shrink = [this] { ShrinkDetection(); };
  const cv::Mat resized = DetectionInput(picture, size);
  std::vector<cv::RotatedRect> boxes = DetectTiles(resized, size, checkpoint);
  PageLines page;
  boxes = SplitTouchingLines(picture, boxes);
  // Columns are found before the map's broken lines are joined, so no line runs across a gutter.
  std::vector<Gutter> gutters = GuttersOf(boxes);
  page.boxes = MergeRowNeighbours(boxes, settings_.rowGap, gutters);
  checkpoint();
  // A page upside down is laid out as it reads upright.
  page.turned = PageTurned(picture, page.boxes, [&] {
    if (!release.shrink) return;
    release.shrink();
    release.shrink = nullptr;
  });
  if (page.turned) {
    for (cv::RotatedRect& box : page.boxes)
      box = TurnedBox(box, picture.size());
    gutters = GuttersOf(page.boxes);
  }
  SortReadingOrder(page.boxes, gutters);
  return page;
}

std::vector<cv::RotatedRect> PpOcrReader::SplitTouchingLines(const cv::Mat& picture,
                                                             const std::vector<cv::RotatedRect>& boxes) const {
  std::vector<cv::RotatedRect> out;
  for (const cv::RotatedRect& box : boxes) {
    const std::vector<cv::Rect> lines = LinesOf(picture, box, settings_.splitHeight);
    if (lines.size() < 2) {
      out.push_back(box);
      continue;
    }
    for (const cv::Rect& line : lines)
      out.emplace_back(cv::Point2f(line.x + line.width / 2.0f, line.y + line.height / 2.0f), cv::Size2f(line.size()),
                       0.0f);
  }
  return out;
}

std::vector<cv::Rect> PpOcrReader::LinesOf(const cv::Mat& picture, const cv::RotatedRect& box,
                                           double splitHeight) const {
  const cv::Rect region = box.boundingRect() & cv::Rect({0, 0}, picture.size());
  if (!IsLevel(box) || region.empty()) return {region};
  const cv::Mat ink = InkOf(picture(region));
  const int glyph = GlyphHeightOf(ink);
  // The map's region of one line in tight text reaches well into its neighbours, so only a region
  // clearly taller than one line of its own glyphs is cut: its pieces would be cut-off parts of
  // the neighbours, read again.
  if (glyph == 0 || region.height < splitHeight * glyph) return {region};
  LineSplitSettings split;
  split.minLine = std::max(3, static_cast<int>(std::lround(settings_.minLineShare * glyph)));
  std::vector<cv::Rect> lines = LinesOfRegion(ink, split);
  for (cv::Rect& line : lines)
    line += region.tl();
  return lines;
}

std::vector<cv::RotatedRect> PpOcrReader::DetectTiles(const cv::Mat& scaled, const DetectionSize& size,
                                                      const Checkpoint& checkpoint) {
  std::vector<cv::RotatedRect> boxes;
  for (const DetectionTile& tile : DetectionTiles(scaled.size(), kDetectionTile, kDetectionOverlap)) {
    checkpoint();
    for (cv::RotatedRect box : DetectTile(scaled(tile.area))) {
      box.center += cv::Point2f(tile.area.tl());
      if (tile.core.contains(box.center)) boxes.push_back(ToPictureBox(box, size));
    }
  }
  return boxes;
}

std::vector<cv::RotatedRect> PpOcrReader::DetectTile(const cv::Mat& tile) {
  // Mean (123.675, 116.28, 103.53) and one deviation of 0.226 (of 255) for all three channels.
  detection_.setInput(cv::dnn::blobFromImage(tile, 1.0 / (255.0 * 0.226), cv::Size(),
                                             cv::Scalar(123.675, 116.28, 103.53), false, false));
  std::optional<WideWork> wide;
  if (tile.total() >= kWideDetection) wide.emplace();
  const cv::Mat out = detection_.forward();
  wide.reset();
  const cv::Mat probability(out.size[2], out.size[3], CV_32F, const_cast<float*>(out.ptr<float>()));
  std::vector<cv::RotatedRect> boxes;
  for (const DetectedLine& line : LinesFromProbability(probability, settings_.db))
    boxes.push_back(line.box);
  return boxes;
}

void PpOcrReader::ShrinkDetection() {
  detection_.setInput(cv::dnn::blobFromImage(cv::Mat(32, 32, CV_8UC3, cv::Scalar::all(255))));
  detection_.forward();
}

bool PpOcrReader::PageTurned(const cv::Mat& picture, const std::vector<cv::RotatedRect>& boxes,
                             const std::function<void()>& beside) {
  std::vector<cv::RotatedRect> largest = boxes;
  std::sort(largest.begin(), largest.end(), [](const auto& a, const auto& b) { return a.size.area() > b.size.area(); });
  largest.resize(std::min(largest.size(), kPageTurnSample));
  std::vector<LineDirection> lines(largest.size());
  // The work beside is the first item, taken first: it is the longest.
  SpreadOverSpareCores(largest.size() + 1, [&](std::size_t item, int thread) {
    if (item == 0) return beside();
    const std::size_t i = item - 1;
    const cv::Mat line = LinePicture(picture, largest[i]);
    lines[i] = {largest[i].size.area(), TurnedProbability(DirectionNet(thread), line, kPageDirectionWindows)};
  });
  return MostAreaTurned(lines, settings_.turnedConfidence);
}

cv::Mat PpOcrReader::LinePicture(const cv::Mat& picture, const cv::RotatedRect& found) const {
  const LineCut cut = CutOf(found, settings_.lineEndMargin);
  // Cut out first: the warp refuses sources of 32767 pixels or more on a side, which a long strip
  // of a picture can be.
  const cv::Rect around =
      (cut.box.boundingRect() + cv::Size(2, 2) - cv::Point(1, 1)) & cv::Rect({0, 0}, picture.size());
  std::vector<cv::Point2f> corners = OrderedCorners(cut.box);
  for (cv::Point2f& corner : corners)
    corner -= cv::Point2f(around.tl());
  const bool vertical = cut.vertical;
  const int w = vertical ? kLineHeight : cut.length, h = vertical ? cut.length : kLineHeight;
  const cv::Point2f target[] = {{0, 0}, {static_cast<float>(w), 0}, {static_cast<float>(w), static_cast<float>(h)},
                                {0, static_cast<float>(h)}};
  cv::Mat line;
  if (around.empty()) return cv::Mat(h, w, picture.type(), cv::Scalar::all(255));
  cv::warpPerspective(picture(around), line, cv::getPerspectiveTransform(corners.data(), target), cv::Size(w, h),
                      cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  // A column of text reads top to bottom; turned a quarter to the left it is a line.
  if (vertical) cv::rotate(line, line, cv::ROTATE_90_COUNTERCLOCKWISE);
  return line.colRange(InkedRange(InkColumnsOf(line).blank, settings_.inkMargin));
}

cv::dnn::Net& PpOcrReader::DirectionNet(int thread) {
  if (thread <= 0) return direction_;
  // A helper runs one piece of work at a time, for whichever engine fans out, so one copy of its
  // own serves every engine.
  thread_local std::map<std::string, cv::dnn::Net> copies;
  cv::dnn::Net& copy = copies[directionFile_.string()];
  if (copy.empty()) {
    // Helpers may make theirs at once; OpenCV's importer is not known to be safe for that.
    static std::mutex loading;
    const std::lock_guard lock(loading);
    copy = LoadNet(directionFile_);
  }
  return copy;
}

double PpOcrReader::TurnedProbability(cv::dnn::Net& direction, const cv::Mat& line, std::size_t windows) {
  const std::vector<bool> blank = InkColumnsOf(line).blank;
  std::vector<DirectionVote> votes;
  for (const int start : DirectionWindowStarts(line.cols, kDirectionSize.width, windows)) {
    const cv::Rect area = cv::Rect(start, 0, kDirectionSize.width, line.rows) & cv::Rect({0, 0}, line.size());
    const auto inked = std::count(blank.begin() + area.x, blank.begin() + area.x + area.width, false);
    if (inked == 0) continue;
    // Line pictures are cut at the direction network's height, so a window is the line at its own
    // aspect.
    direction.setInput(LineBlob(line(area), kDirectionSize.width));
    const cv::Mat out = direction.forward();
    votes.push_back({out.at<float>(0, 1), static_cast<double>(inked)});
  }
  return CombinedTurned(votes);
}

std::vector<CtcCharacter> PpOcrReader::Recognize(const cv::Mat& line) {
  return RecognizeBlob(LineBlob(line, std::max(settings_.minLineWidth, RoundUp8(line.cols))));
}

std::vector<std::vector<CtcCharacter>> PpOcrReader::RecognizePacked(const std::vector<cv::Mat>& lines) {
  std::vector<std::vector<CtcCharacter>> read;
  if (lines.size() < 2) {
    for (const cv::Mat& line : lines)
      read.push_back(Recognize(line));
    return read;
  }
  std::vector<int> widths;
  for (const cv::Mat& line : lines)
    widths.push_back(line.cols);
  const std::vector<int> offsets = PackOffsets(widths, settings_.pack.gap);
  // Every packed input of the same width: the network's buffers are kept from one to the next.
  const int width = std::max({settings_.pack.width, settings_.minLineWidth, offsets.back() + RoundUp8(widths.back())});
  return SplitPacked(RecognizeBlob(PackedBlob(lines, offsets, width)), PackedSpans(widths, offsets));
}

std::vector<CtcCharacter> PpOcrReader::RecognizeBlob(const cv::Mat& blob) {
  recognition_.setInput(blob);
  std::optional<WideWork> wide;
  if (blob.size[3] >= kWideLine) wide.emplace();
  cv::Mat out = recognitionLogits_.empty() ? recognition_.forward() : recognition_.forward(recognitionLogits_);
  wide.reset();
  if (out.dims != 3 || static_cast<std::size_t>(out.size[2]) != dictionary_.classes())
    throw std::runtime_error("The recognition network's classes do not match the dictionary");
  cv::Mat steps(out.size[1], out.size[2], CV_32F, out.ptr<float>());
  if (!recognitionLogits_.empty()) SoftmaxRows(steps);
  return GreedyCtc(steps.ptr<float>(), steps.rows, steps.cols);
}

RegionReading PpOcrReader::ReadRegion(const cv::Mat& picture, const cv::RotatedRect& box) {
  return RegionOf(picture, box, ReadLine(picture, box));
}

std::vector<RegionReading> PpOcrReader::ReadRegions(const cv::Mat& picture, const std::vector<cv::RotatedRect>& boxes) {
  if (boxes.size() == 1) return {ReadRegion(picture, boxes.front())};
  std::vector<RegionReading> out(boxes.size());
  std::vector<cv::Mat> lines;
  std::vector<std::size_t> packed;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    cv::Mat line = LinePicture(picture, boxes[i]);
    // A line that may be upside down is read both ways, on its own.
    if (TurnedProbability(direction_, line, kLineDirectionWindows) >= settings_.turnedConfidence) {
      out[i] = ReadRegion(picture, boxes[i]);
      continue;
    }
    lines.push_back(std::move(line));
    packed.push_back(i);
  }
  std::vector<std::vector<CtcCharacter>> read = RecognizePacked(lines);
  for (std::size_t k = 0; k < packed.size(); ++k) {
    const cv::RotatedRect& box = boxes[packed[k]];
    out[packed[k]] = LeastConfidence(read[k]) < settings_.packedConfidence
                         ? ReadRegion(picture, box)
                         : RegionOf(picture, box, Finished(lines[k], std::move(read[k])));
  }
  return out;
}

double PpOcrReader::ReadingCost(const std::vector<cv::RotatedRect>& boxes, const LineRange& entry) const {
  if (entry.end > entry.first + 1) return static_cast<double>(settings_.pack.width) / kLineHeight;
  const cv::Size2f size = boxes.at(entry.first).size;
  const double length = std::max(size.width, size.height) / std::max(1.0f, std::min(size.width, size.height));
  return std::max(length, static_cast<double>(settings_.minLineWidth) / kLineHeight);
}

std::vector<LineRange> PpOcrReader::PackedGroups(const std::vector<cv::RotatedRect>& boxes) const {
  std::vector<int> widths;
  for (const cv::RotatedRect& box : boxes)
    widths.push_back(CutOf(box, settings_.lineEndMargin).length);
  return PackLines(widths, settings_.pack);
}

RegionReading PpOcrReader::RegionOf(const cv::Mat& picture, const cv::RotatedRect& box, LineRead whole) {
  RegionReading out;
  if (!whole.givenUp) {
    if (!whole.text.empty()) out.lines.push_back({box, std::move(whole.text)});
    return out;
  }
  const std::vector<cv::Rect> pieces = LinesOf(picture, box, settings_.unsureSplitHeight);
  if (pieces.size() < 2) {
    out.dropped = 1;
    return out;
  }
  for (const cv::Rect& piece : pieces) {
    const cv::RotatedRect line(cv::Point2f(piece.x + piece.width / 2.0f, piece.y + piece.height / 2.0f),
                               cv::Size2f(piece.size()), 0.0f);
    LineRead read = ReadLine(picture, line);
    if (!read.text.empty()) out.lines.push_back({line, std::move(read.text)});
    out.dropped += read.givenUp ? 1 : 0;
  }
  return out;
}

LineRead PpOcrReader::ReadLine(const cv::Mat& picture, const cv::RotatedRect& box) {
  cv::Mat line = LinePicture(picture, box);
  std::vector<CtcCharacter> characters = Recognize(line);
  // Only a line the direction network is sure of is read a second time, and the turned reading
  // must be clearly surer: an upright line taken for a turned one reads as nonsense.
  if (TurnedProbability(direction_, line, kLineDirectionWindows) >= settings_.turnedConfidence) {
    cv::Mat turned;
    cv::rotate(line, turned, cv::ROTATE_180);
    std::vector<CtcCharacter> other = Recognize(turned);
    const double upright = characters.empty() ? 0.0 : MeanConfidence(characters);
    if (!other.empty() && MeanConfidence(other) > upright + settings_.turnedReadingMargin) {
      characters = std::move(other);
      line = turned;
    }
  }
  return Finished(line, std::move(characters));
}

LineRead PpOcrReader::Finished(const cv::Mat& line, std::vector<CtcCharacter> characters) const {
  if (characters.empty()) return {};
  if (MeanConfidence(characters) < settings_.minLineConfidence) return {{}, true};
  LatinPunctuation(characters, dictionary_);
  return {LineText(characters, dictionary_, Spaces(line, characters)), false};
}

std::vector<bool> PpOcrReader::Spaces(const cv::Mat& line, const std::vector<CtcCharacter>& characters) const {
  switch (settings_.spaces) {
  case SpaceRule::Network: return {};
  case SpaceRule::SpaceProbability:
    return SpacesFromSpaceProbability(characters, dictionary_, settings_.spaceProbability);
  case SpaceRule::InkGaps:
  case SpaceRule::Both: break;
  }
  const InkColumns ink = InkColumnsOf(line);
  std::vector<bool> spaces = SpacesFromInkGaps(characters, dictionary_, ink.blank, kPixelsPerStep,
                                               std::max(2.0, settings_.wordGap * ink.inkRows));
  if (settings_.spaces == SpaceRule::Both) {
    const std::vector<bool> heard = SpacesFromSpaceProbability(characters, dictionary_, settings_.spaceProbability);
    for (std::size_t i = 0; i < spaces.size(); ++i)
      spaces[i] = spaces[i] && heard[i];
  }
  return spaces;
}

std::vector<int> DirectionWindowStarts(int width, int window, std::size_t most) {
  const auto fits = static_cast<std::size_t>(std::max(1, (width + window - 1) / window));
  const std::size_t count = std::clamp<std::size_t>(fits, 1, std::max<std::size_t>(most, 1));
  if (count == 1 || width <= window) return {0};
  std::vector<int> starts;
  for (std::size_t k = 0; k < count; ++k)
    starts.push_back(static_cast<int>(std::lround(static_cast<double>(k) * (width - window) / (count - 1))));
  return starts;
}

double CombinedTurned(const std::vector<DirectionVote>& votes) {
  double sum = 0, weight = 0;
  for (const DirectionVote& vote : votes) {
    sum += vote.turned * vote.weight;
    weight += vote.weight;
  }
  return weight > 0 ? sum / weight : 0.0;
}

bool MostAreaTurned(const std::vector<LineDirection>& lines, double sure) {
  double turned = 0, all = 0;
  for (const LineDirection& line : lines) {
    all += line.area;
    if (line.turned >= sure) turned += line.area;
  }
  return turned * 2 > all;
}

cv::RotatedRect TurnedBox(const cv::RotatedRect& box, cv::Size picture) {
  return cv::RotatedRect({static_cast<float>(picture.width - 1) - box.center.x,
                          static_cast<float>(picture.height - 1) - box.center.y},
                         box.size, box.angle);
}

InkColumns InkColumnsOf(const cv::Mat& line) {
  const cv::Mat ink = InkOf(line);
  cv::Mat columns, rows;
  cv::reduce(ink, columns, 0, cv::REDUCE_MAX);
  cv::reduce(ink, rows, 1, cv::REDUCE_MAX);
  InkColumns out;
  out.blank.resize(static_cast<std::size_t>(line.cols));
  for (int x = 0; x < line.cols; ++x)
    out.blank[static_cast<std::size_t>(x)] = columns.at<std::uint8_t>(0, x) == 0;
  out.inkRows = cv::countNonZero(rows);
  return out;
}

} // namespace ocrdesk
