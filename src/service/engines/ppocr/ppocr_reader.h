#pragma once

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <functional>
#include <string>
#include <vector>

#include "service/engines/ppocr/ppocr_detect.h"
#include "service/engines/ppocr/ppocr_models.h"
#include "service/engines/ppocr/ppocr_pack.h"
#include "service/engines/ppocr/ppocr_text.h"

namespace ocrdesk {

// How the spaces between Latin words that the recognition network drops are put back: the
// network's own alone, a wide enough blank run, a raised space probability, or both of the latter
// (on rendered screen lines at 9-16 px: both gave the lowest error, each alone was worse).
enum class SpaceRule { Network, InkGaps, SpaceProbability, Both };

struct PpOcrSettings {
  DetectionScaleSettings detectionScale;
  // Bounds the detection's time and memory (about 450 MB and 0.7 s on one core for a 1920 x 1088
  // input, which fits); larger pictures are scaled down to it.
  double maxDetectionPixels = 2'400'000;
  DbSettings db;
  // Boxes of one row closer than this many line heights are one line.
  double rowGap = 1.0;
  // A level region at least this many times as tall as its glyphs may hold several lines (the
  // map's region of one line, grown back, is about twice as tall as its glyphs); it is cut into
  // lines no shorter than minLineShare of its glyph height.
  double splitHeight = 4.0;
  double minLineShare = 0.7;
  // A region that reads too unsure is cut when it is at least this many times as tall as its
  // glyphs: it may be two lines the map ran together without growing much taller.
  double unsureSplitHeight = 2.0;
  // Added at both ends of a line, in line heights, before it is cut out.
  double lineEndMargin = 0.3;
  // Shorter lines are padded to this width; the network was trained on lines of at least it.
  int minLineWidth = 320;
  // Blank columns of a line picture past this many on either side of its ink are not read.
  int inkMargin = 12;
  PackSettings pack;
  // A line read beside others is read again on its own, as a line alone is, when it gave nothing or
  // the network was less sure than this of any of its characters: what stands beside a line sways
  // the network's reading of its unsure parts (a trailing dot, a cursor's block read as a letter).
  float packedConfidence = 0.9f;
  // The direction network's combined probability at which a line or a page counts as upside down.
  double turnedConfidence = 0.9;
  // A line called upside down is taken turned only when the recognition network is this much surer
  // (mean character confidence) of it turned than as it stands.
  double turnedReadingMargin = 0.05;
  // A line whose characters the network is on average less sure of is noise or a script it
  // cannot read (returning nothing beats returning junk).
  double minLineConfidence = 0.5;
  SpaceRule spaces = SpaceRule::Both;
  // A blank run at least this many times the line's ink height wide may be a word space.
  double wordGap = 0.2;
  float spaceProbability = 0.01f;
};

// The lines of a page, and whether the page is upside down.
struct PageLines {
  // In reading order, in the pixels of the picture as it reads upright: turned by 180 degrees when
  // `turned`.
  std::vector<cv::RotatedRect> boxes;
  bool turned = false;
};

// One line read: its text, empty when nothing was read or it was given up as too unsure.
struct LineRead {
  std::string text;
  bool givenUp = false; // characters were read, but the network was too unsure of them
};

// One found region read: its line, or the lines it turned out to hold, each with its box in the
// picture's pixels; and how many of them were given up.
struct RegionReading {
  struct Line {
    cv::RotatedRect box;
    std::string text;
  };
  std::vector<Line> lines;
  int dropped = 0;
};

// The three PP-OCR networks over OpenCV's dnn. One reader is used by one thread at a time.
class PpOcrReader {
public:
  // Throws std::runtime_error naming the file that cannot be read or loaded.
  explicit PpOcrReader(const PpOcrModelFiles& files, const PpOcrSettings& settings = {});

  // Called between the steps of FindLines (before each detection tile, before the page's direction
  // is judged); it stops the work by throwing.
  using Checkpoint = std::function<void()>;

  // Pictures are 8-bit BGR or grey.
  // glyphHeight: the text's estimated height in the picture, 0 when unknown.
  PageLines FindLines(const cv::Mat& picture, double glyphHeight, const Checkpoint& checkpoint = [] {});

  // A found region of the picture (turned upright when the page is). One that reads too unsure is
  // cut into lines (less strictly than FindLines cuts) and each is read before it is given up.
  RegionReading ReadRegion(const cv::Mat& picture, const cv::RotatedRect& box);
  // One line of the picture, read once unless its direction is in doubt.
  LineRead ReadLine(const cv::Mat& picture, const cv::RotatedRect& box);
  // Found regions, consecutive in reading order, each read as ReadRegion reads it, but those whose
  // direction is not in doubt side by side in one input.
  std::vector<RegionReading> ReadRegions(const cv::Mat& picture, const std::vector<cv::RotatedRect>& boxes);
  // The regions (in reading order) grouped into the sets ReadRegions reads together.
  std::vector<LineRange> PackedGroups(const std::vector<cv::RotatedRect>& boxes) const;
  // What reading an entry of PackedGroups costs against the others: the length of its network
  // input, in line heights (a line's own, at least the width short lines are padded to; a packed
  // input's whole width).
  double ReadingCost(const std::vector<cv::RotatedRect>& boxes, const LineRange& entry) const;

private:
  // The line picture at the recognition height, upright, without the blank columns past its
  // ink's margin.
  cv::Mat LinePicture(const cv::Mat& picture, const cv::RotatedRect& box) const;
  // A region's reading from its reading as one line: one given up is cut into lines, each read.
  RegionReading RegionOf(const cv::Mat& picture, const cv::RotatedRect& box, LineRead whole);
  // The line's text from the characters read from its picture; given up when too unsure.
  LineRead Finished(const cv::Mat& line, std::vector<CtcCharacter> characters) const;
  // How likely the line picture is upside down, judged from up to `windows` windows of it at its
  // own aspect (a whole line squeezed into the network's input looks turned to it far too often).
  double TurnedProbability(cv::dnn::Net& direction, const cv::Mat& line, std::size_t windows);
  // The direction network for the pool thread `thread` (0: the engine's own thread): each helper
  // that judges a page's direction beside an engine runs a copy of its own, made the first time.
  cv::dnn::Net& DirectionNet(int thread);
  // Level regions that hold several lines (lines of tight spacing run together in the map) cut
  // into their lines by the rows of their ink; the other boxes as they are.
  std::vector<cv::RotatedRect> SplitTouchingLines(const cv::Mat& picture,
                                                  const std::vector<cv::RotatedRect>& boxes) const;
  // The lines a region holds, in the picture's pixels: one, the region, unless it holds several
  // and is at least splitHeight times as tall as its glyphs.
  std::vector<cv::Rect> LinesOf(const cv::Mat& picture, const cv::RotatedRect& box, double splitHeight) const;
  // Lines of the picture scaled to the detection size, in the picture's pixels: each tile's lines
  // whose centres its core holds.
  std::vector<cv::RotatedRect> DetectTiles(const cv::Mat& scaled, const DetectionSize& size,
                                           const Checkpoint& checkpoint);
  // Lines of one tile of the scaled picture, in its pixels.
  std::vector<cv::RotatedRect> DetectTile(const cv::Mat& tile);
  // The network keeps the buffers of its largest input until it runs on another size; a pass on
  // the smallest input hands them back.
  void ShrinkDetection();
  // Whether most of the text area of the largest lines is surely upside down.
  // `beside` runs as one more piece of the work, spread over the spare cores with it.
  bool PageTurned(const cv::Mat& picture, const std::vector<cv::RotatedRect>& boxes,
                  const std::function<void()>& beside);
  std::vector<CtcCharacter> Recognize(const cv::Mat& line);
  // Each line's characters, from one pass over the lines side by side.
  std::vector<std::vector<CtcCharacter>> RecognizePacked(const std::vector<cv::Mat>& lines);
  std::vector<CtcCharacter> RecognizeBlob(const cv::Mat& blob);
  std::vector<bool> Spaces(const cv::Mat& line, const std::vector<CtcCharacter>& characters) const;

  PpOcrSettings settings_;
  cv::dnn::Net detection_;
  cv::dnn::Net recognition_;
  cv::dnn::Net direction_;
  std::filesystem::path directionFile_;
  // The layer whose output the network's closing softmax takes, when it ends in one; empty
  // otherwise.
  std::string recognitionLogits_;
  Dictionary dictionary_;
};

// Where the direction network looks along a line picture `width` columns wide: up to `most`
// windows `window` wide, spread evenly from its start to its end; one at the start when the line
// is no wider than a window.
std::vector<int> DirectionWindowStarts(int width, int window, std::size_t most);

// One window's say on a line's direction: the network's probability that it is upside down,
// weighted by how many of its columns hold ink (a window of blanks says nothing).
struct DirectionVote {
  double turned = 0;
  double weight = 0;
};
// Their weighted mean; 0 (upright) when no window held ink.
double CombinedTurned(const std::vector<DirectionVote>& votes);

// One line's say on a page's direction: its area and how likely it is upside down.
struct LineDirection {
  double area = 0;
  double turned = 0;
};
// Whether the lines that are surely upside down (turned at least `sure`) hold more than half of
// the lines' area. Unsure lines count as upright: a page is turned only on firm evidence.
bool MostAreaTurned(const std::vector<LineDirection>& lines, double sure);

// The box in the picture turned by 180 degrees (pixel x goes to width - 1 - x).
cv::RotatedRect TurnedBox(const cv::RotatedRect& box, cv::Size picture);

// Softmax of each row of a [steps, classes] matrix of scores, in place. The recognition network's
// own closing softmax took some 8 % of its time in OpenCV 4.6; cv::exp does it in a fraction.
void SoftmaxRows(cv::Mat& rows);

// A line picture's blob for recognition or direction: scaled into [-1, 1], padded on the right
// to `width` with 0 (the mid tone the networks were trained with).
cv::Mat LineBlob(const cv::Mat& line, int width);

// Which columns of a line picture hold no ink, and the number of rows that do (ink as InkOf).
struct InkColumns {
  std::vector<bool> blank;
  int inkRows = 0;
};
InkColumns InkColumnsOf(const cv::Mat& line);

} // namespace ocrdesk
