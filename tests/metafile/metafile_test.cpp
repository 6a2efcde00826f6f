/*
 * Builds small WMF and EMF files with MakeWmf and MakeEmf, then checks the size read from their
 * headers and the SVG they convert to. HeaderCases feeds two tests: one reads the headers
 * directly, the other passes the invalid ones to ConvertMetafile and expects a single message. The
 * remaining tests look for exact fragments of the SVG text, so they depend on how the converter
 * formats numbers and colours.
 */
#include "metafile/metafile.h"

#include "common/error.h"
#include "metafile/metafile_convert.h"
#include "metafile_samples.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace ocrdesk {
namespace {

using test::EmfSpec;
using test::MakeEmf;
using test::MakeWmf;
using test::WmfSpec;

// The conversion's outcome in one word: the SVG's first tag, or the message.
std::string Outcome(MetafileKind kind, const std::vector<std::uint8_t>& file) {
  try {
    const MetafileSvg svg = ConvertMetafile(kind, file);
    return svg.svg.find("<svg") != std::string::npos ? "svg" : "no svg tag";
  } catch (const Error& e) {
    return e.what();
  }
}

// The kind, width and height are compared only when valid is true; invalid cases fill them with
// placeholders.
struct HeaderCase {
  const char* name;
  std::vector<std::uint8_t> file;
  bool valid;
  MetafileKind kind;
  int width, height;
};

std::vector<HeaderCase> HeaderCases() {
  std::vector<HeaderCase> cases;
  cases.push_back({"wmf at 96 units per inch", MakeWmf().file, true, MetafileKind::Wmf, 200, 100});
  // Through hundredths of a millimetre: 200 twips are 353, which are 13.3 pixels.
  WmfSpec twips;
  twips.inch = 1440;
  cases.push_back({"wmf in twips", MakeWmf(twips).file, true, MetafileKind::Wmf, 13, 7});
  // 14400 / 1440 is ten inches, or 960 pixels at 96 per inch; 7200 gives five inches, or 480.
  twips.right = 14400, twips.bottom = 7200;
  cases.push_back({"wmf of ten inches", MakeWmf(twips).file, true, MetafileKind::Wmf, 960, 480});
  WmfSpec offset;
  // The size is the difference of the edges, not the right and bottom values: 1300 - 1000 and 250
  // - (-50) both give 300.
  offset.left = 1000, offset.top = -50, offset.right = 1300, offset.bottom = 250;
  cases.push_back({"wmf box off the origin", MakeWmf(offset).file, true, MetafileKind::Wmf, 300, 300});
  WmfSpec reversed;
  reversed.left = 200, reversed.right = 0;
  cases.push_back({"wmf reversed box", MakeWmf(reversed).file, false, {}, 0, 0});
  WmfSpec bad;
  bad.bad_checksum = true;
  cases.push_back({"wmf bad checksum", MakeWmf(bad).file, false, {}, 0, 0});
  WmfSpec noInch;
  noInch.inch = 0;
  cases.push_back({"wmf no units per inch", MakeWmf(noInch).file, false, {}, 0, 0});
  WmfSpec bare;
  bare.placeable = false;
  cases.push_back({"wmf without placeable header", MakeWmf(bare).file, false, {}, 0, 0});
  WmfSpec huge;
  // 32767 is the largest value a signed 16-bit edge can hold. At one unit per inch it would mean
  // 32767 * 96 = 3145632 pixels a side.
  huge.right = 32767, huge.bottom = 32767, huge.inch = 1;
  cases.push_back({"wmf of 32767 inches", MakeWmf(huge).file, false, {}, 0, 0});

  cases.push_back({"emf", MakeEmf().file, true, MetafileKind::Emf, 200, 100});
  EmfSpec inch;
  // The frame alone sets the size: 2540 hundredths of a millimetre are one inch, so 96 by 192
  // pixels, although the drawing still spans 200 by 100 device pixels.
  inch.frame_right = 2540, inch.frame_bottom = 5080;
  cases.push_back({"emf of one by two inches", MakeEmf(inch).file, true, MetafileKind::Emf, 96, 192});
  EmfSpec emptyFrame;
  // MakeEmf replaces only negative frame values with its default, so this zero really reaches the
  // file.
  emptyFrame.frame_right = 0;
  cases.push_back({"emf empty frame", MakeEmf(emptyFrame).file, false, {}, 0, 0});
  EmfSpec hugeFrame;
  hugeFrame.frame_right = 0x7FFFFFFF;
  cases.push_back({"emf frame of 21 km", MakeEmf(hugeFrame).file, false, {}, 0, 0});
  EmfSpec signature;
  signature.signature = 0x464D4521;
  cases.push_back({"emf bad signature", MakeEmf(signature).file, false, {}, 0, 0});
  std::vector<std::uint8_t> shortEmf = MakeEmf().file;
  // The fields up to and including the device size in millimetres take 88 bytes, so 87 cuts off
  // the last byte of that size.
  shortEmf.resize(87);
  cases.push_back({"emf header cut short", shortEmf, false, {}, 0, 0});
  cases.push_back({"empty", {}, false, {}, 0, 0});
  cases.push_back({"text", {'<', 's', 'v', 'g', '>'}, false, {}, 0, 0});
  return cases;
}

TEST(MetafileHeader, GivesFormatAndSizeAtScreenResolution) {
  for (const HeaderCase& c : HeaderCases()) {
    const auto header = ReadMetafileHeader(c.file);
    // A fatal check, because the lines below read the header of each valid case; the continue then
    // passes over the cases rightly refused.
    ASSERT_EQ(header.has_value(), c.valid) << c.name;
    if (!header) continue;
    EXPECT_EQ(header->kind, c.kind) << c.name;
    EXPECT_EQ(header->width, c.width) << c.name;
    EXPECT_EQ(header->height, c.height) << c.name;
  }
}

TEST(Metafile, HeadersThatNoReaderTakesAreNotValid) {
  for (const HeaderCase& c : HeaderCases()) {
    if (!c.valid) {
      // The kind argument is the same for EMF and WMF cases, since the message must not depend on
      // it.
      EXPECT_EQ(Outcome(MetafileKind::Wmf, c.file), "Metafile is not valid") << c.name;
    }
  }
}

TEST(Metafile, WmfBecomesSvgOfItsOwnSize) {
  const MetafileSvg svg = ConvertMetafile(MetafileKind::Wmf, MakeWmf().file);
  EXPECT_EQ(svg.width, 200);
  EXPECT_EQ(svg.height, 100);
  EXPECT_NE(svg.svg.find("<svg width=\"200\" height=\"100\""), std::string::npos) << svg.svg;
  // The rectangle over the middle half of the box, filled with the brush's red.
  EXPECT_NE(svg.svg.find("<rect x=\"50.000000\" y=\"25.000000\" width=\"100.000000\" height=\"50.000000\""),
            std::string::npos)
      << svg.svg;
  EXPECT_NE(svg.svg.find("fill:red"), std::string::npos) << svg.svg;
}

TEST(Metafile, WmfInTwipsKeepsItsDrawingInPlace) {
  WmfSpec twips;
  // The rectangle starts a quarter of the way in: 2880 / 4 = 720 twips, which is half an inch or
  // 48 pixels. Its width of 1440 twips becomes 96.
  twips.inch = 1440, twips.right = 2880, twips.bottom = 1440; // two inches by one: 192 x 96 pixels
  const MetafileSvg svg = ConvertMetafile(MetafileKind::Wmf, MakeWmf(twips).file);
  EXPECT_EQ(svg.width, 192);
  EXPECT_EQ(svg.height, 96);
  EXPECT_NE(svg.svg.find("<rect x=\"48.000000\" y=\"24.000000\" width=\"96.000000\" height=\"48.000000\""),
            std::string::npos)
      << svg.svg;
}

// The window's extent, whatever its units, covers the placeable box.
TEST(Metafile, WmfWindowMapsOntoTheBox) {
  WmfSpec spec;
  // The rectangle then runs from 500 to 1500 across the window, which has to land on 50 to 150 of
  // the box, just as at scale 1.
  spec.window_scale = 10; // a window of 2000 x 1000 over a box of 200 x 100 units
  const MetafileSvg svg = ConvertMetafile(MetafileKind::Wmf, MakeWmf(spec).file);
  EXPECT_EQ(svg.width, 200);
  EXPECT_EQ(svg.height, 100);
  EXPECT_NE(svg.svg.find("<rect x=\"50.000000\" y=\"25.000000\" width=\"100.000000\" height=\"50.000000\""),
            std::string::npos)
      << svg.svg;
}

TEST(Metafile, EmfBecomesSvgOfItsOwnSize) {
  const MetafileSvg svg = ConvertMetafile(MetafileKind::Emf, MakeEmf().file);
  EXPECT_EQ(svg.width, 200);
  EXPECT_EQ(svg.height, 100);
  EXPECT_NE(svg.svg.find("<svg"), std::string::npos) << svg.svg;
  EXPECT_NE(svg.svg.find("<rect"), std::string::npos) << svg.svg;
  EXPECT_NE(svg.svg.find("fill=\"#00FF00\""), std::string::npos) << svg.svg;
}

// The frame, not the box around the drawing, is what the picture shows: margins stay, and the
// reference device's resolution does not change the picture's size.
TEST(Metafile, EmfFrameMapsOntoThePicture) {
  struct Case {
    const char* name;
    int device_scale;
    bool bounds_of_drawing;
  };
  // At twice the resolution the rectangle lies at 100 to 300 of 400 device pixels, while the frame
  // keeps its millimetres, so it must still come out at 50 to 150 of 200. With the bounds of the
  // drawing, the header's box starts at the rectangle itself; scaling by that box would move it to
  // the corner and lose the margins.
  for (const Case& c : {Case{"bounds of the whole picture", 1, false}, Case{"bounds of the drawing", 1, true},
                        Case{"device of twice the resolution", 2, false}, Case{"both", 2, true}}) {
    EmfSpec spec;
    spec.device_scale = c.device_scale;
    spec.bounds_of_drawing = c.bounds_of_drawing;
    const MetafileSvg svg = ConvertMetafile(MetafileKind::Emf, MakeEmf(spec).file);
    EXPECT_EQ(svg.width, 200) << c.name;
    EXPECT_EQ(svg.height, 100) << c.name;
    EXPECT_NE(svg.svg.find("<rect x=\"50.0000\" y=\"25.0000\" width=\"100.0000\" height=\"50.0000\""),
              std::string::npos)
        << c.name << "\n"
        << svg.svg;
  }
}

TEST(Metafile, TheFileDecidesItsFormatNotTheExtension) {
  // Each file is passed with the other format's kind. The fill colour shows which one was drawn:
  // green comes only from MakeEmf, red only from MakeWmf.
  EXPECT_NE(ConvertMetafile(MetafileKind::Wmf, MakeEmf().file).svg.find("#00FF00"), std::string::npos);
  EXPECT_NE(ConvertMetafile(MetafileKind::Emf, MakeWmf().file).svg.find("fill:red"), std::string::npos);
}

// The program converts on its interface thread while Qt runs threads of its own; conversions from
// several threads at once must neither block one another nor leak one child's pipe into another.
TEST(Metafile, ConversionsFromManyThreadsAtOnce) {
  const std::vector<std::uint8_t> wmf = MakeWmf().file, emf = MakeEmf().file;
  std::atomic<int> converted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Taking t + i modulo 2 starts neighbouring threads on different formats and makes each
      // thread alternate, so both kinds of conversion can overlap. Successes are counted in an
      // atomic and checked once at the end: 8 threads with 5 conversions each give 40.
      for (int i = 0; i < 5; ++i) {
        const MetafileSvg svg = ConvertMetafile(MetafileKind::Wmf, (t + i) % 2 ? wmf : emf);
        if (svg.width == 200 && svg.svg.find("<rect") != std::string::npos) ++converted;
      }
    });
  // The threads hold references to the files and the counter on this stack, so all of them must
  // finish before the count is read and the locals go away.
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(converted.load(), 40);
}

} // namespace
} // namespace ocrdesk
