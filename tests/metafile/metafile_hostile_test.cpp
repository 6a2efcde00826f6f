// Damaged and malicious metafiles: each ends in the reader's message (or, where the damage is
// harmless, in a drawing), never in a crash, a hang or an exhausted machine.
#include "metafile/metafile.h"

#include "common/error.h"
#include "metafile/metafile_convert.h"
#include "metafile_samples.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace ocrdesk {
namespace {

using test::MakeEmf;
using test::MakeWmf;

const std::string kInvalid = "Metafile is not valid";

std::string Outcome(const std::vector<std::uint8_t>& file) {
  try {
    const MetafileSvg svg = ConvertMetafile(MetafileKind::Wmf, file);
    return svg.svg.find("<svg") != std::string::npos ? "svg" : "no svg tag";
  } catch (const Error& e) {
    return e.what();
  }
}

std::vector<std::uint8_t> ReadData(const std::string& name) {
  return test::ReadFileAs<std::vector<std::uint8_t>>(std::string(OCRDESK_TEST_DATA) + "/metafile/" + name);
}

void PutU32(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    f[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(MetafileHostile, EveryTruncationIsRefused) {
  // Both libraries insist on the end record; a file cut anywhere has none.
  for (const std::vector<std::uint8_t>& file : {MakeWmf().file, MakeEmf().file})
    for (std::size_t cut = 0; cut < file.size(); ++cut)
      EXPECT_EQ(Outcome({file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut)}), kInvalid)
          << "cut at " << cut << " of " << file.size();
}

TEST(MetafileHostile, RecordLengthsThatLieAreRefused) {
  const test::WmfParts wmf = MakeWmf();
  for (std::size_t at : wmf.record_starts)
    for (std::uint32_t words : {0u, 1u, 2u, 0xFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
      std::vector<std::uint8_t> file = wmf.file;
      PutU32(file, at, words); // a WMF record starts with its size in 16-bit words
      EXPECT_EQ(Outcome(file), kInvalid) << "wmf record at " << at << " claiming " << words << " words";
    }
  const test::EmfParts emf = MakeEmf();
  for (std::size_t at : emf.record_starts)
    for (std::uint32_t bytes : {0u, 4u, 7u, 0xFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
      std::vector<std::uint8_t> file = emf.file;
      PutU32(file, at + 4, bytes); // an EMF record has its type, then its size in bytes
      EXPECT_EQ(Outcome(file), kInvalid) << "emf record at " << at << " claiming " << bytes << " bytes";
    }
}

TEST(MetafileHostile, HugeSizeClaimsInTheHeaderAreRefused) {
  test::WmfSpec wmf;
  wmf.left = -32768, wmf.top = -32768, wmf.right = 32767, wmf.bottom = 32767, wmf.inch = 1;
  EXPECT_EQ(Outcome(MakeWmf(wmf).file), kInvalid);
  test::EmfSpec emf;
  emf.frame_right = 0x7FFFFFFF, emf.frame_bottom = 0x7FFFFFFF;
  EXPECT_EQ(Outcome(MakeEmf(emf).file), kInvalid);
}

// Found by the fuzz target: libwmf allocates the header's largest-record size before reading any
// record (4 GiB for this file). The helper's memory limit would turn that into a refusal; we clamp
// the claim to the file's size instead, so the drawing still shows.
TEST(MetafileHostile, AbsurdLargestRecordClaimStillDraws) {
  std::vector<std::uint8_t> file = MakeWmf().file;
  PutU32(file, 22 + 12, 0x7FFFFFFF);
  EXPECT_EQ(Outcome(file), "svg");
}

// Found by the fuzz target: libemf2svg reads the header's description, unchecked, up to a pair of
// zero characters wherever they lie. Run in this process so that a sanitizer build sees any overread.
TEST(MetafileHostile, DescriptionPointingPastTheFileIsIgnored) {
  std::vector<std::uint8_t> file = MakeEmf().file;
  PutU32(file, 60, 0x10000);                                     // characters
  PutU32(file, 64, static_cast<std::uint32_t>(file.size() - 1)); // offset of the description
  const auto header = ReadMetafileHeader(file);
  ASSERT_TRUE(header);
  EXPECT_NE(ConvertMetafileInProcess(*header, file).find("<rect"), std::string::npos);
  EXPECT_EQ(Outcome(file), "svg");
}

// Every input the fuzz target saved (tests/data/metafile/regressions), replayed in this process, so
// that a sanitizer build checks it and a hang shows as one, and through the helper.
TEST(MetafileHostile, FuzzFindingsStayFixed) {
  const std::filesystem::path folder = std::filesystem::path(OCRDESK_TEST_DATA) / "metafile" / "regressions";
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = "regressions/" + entry.path().filename().string();
    const std::vector<std::uint8_t> file = ReadData(name);
    const auto header = ReadMetafileHeader(file);
    ASSERT_TRUE(header) << name;
    try {
      ConvertMetafileInProcess(*header, file);
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), kInvalid) << name;
    }
    const std::string outcome = Outcome(file);
    EXPECT_TRUE(outcome == "svg" || outcome == kInvalid) << name << ": " << outcome;
    ++replayed;
  }
  EXPECT_GT(replayed, 0) << "no regression inputs in " << folder;
}

// Found by the fuzz target: libwmf sizes a bitmap by its header alone, allocating gigabytes or
// reading for minutes. A bitmap whose header claims more than its record carries is refused.
TEST(MetafileHostile, BitmapClaimsBeyondTheirRecordAreRefused) {
  // bitmap.wmf: its stretched-bitmap record starts at 60 and its bitmap header at 60 + 28.
  constexpr std::size_t kDib = 60 + 28;
  struct Patch {
    const char* what;
    std::size_t at;
    std::uint32_t value;
    int bytes;
    const char* outcome;
  };
  const Patch patches[] = {
      {"as it is", 0, 0, 0, "svg"},
      {"rows top-down", kDib + 8, static_cast<std::uint32_t>(-4), 4, "svg"},
      {"width 2^31-1", kDib + 4, 0x7FFFFFFF, 4, "Metafile is not valid"},
      {"height 2^31-1", kDib + 8, 0x7FFFFFFF, 4, "Metafile is not valid"},
      {"height -2^31", kDib + 8, 0x80000000, 4, "Metafile is not valid"},
      {"width 0", kDib + 4, 0, 4, "Metafile is not valid"},
      {"five rows in the bytes of four", kDib + 8, 5, 4, "Metafile is not valid"},
      {"header size past the record", kDib, 0x142800, 4, "Metafile is not valid"},
      {"header size 8", kDib, 8, 4, "Metafile is not valid"},
      {"7 bits a pixel", kDib + 14, 7, 2, "Metafile is not valid"},
      {"unknown compression", kDib + 16, 9, 4, "Metafile is not valid"},
      {"run lengths of 8 bits at 24 bits a pixel", kDib + 16, 1, 4, "Metafile is not valid"},
      {"2^32 - 3 palette colours", kDib + 32, 0xFFFFFFFD, 4, "Metafile is not valid"},
  };
  const std::vector<std::uint8_t> good = ReadData("bitmap.wmf");
  ASSERT_EQ(good[60 + 4] | good[60 + 5] << 8, 0x0F43); // the record is the one described above
  for (const Patch& p : patches) {
    std::vector<std::uint8_t> file = good;
    for (int i = 0; i < p.bytes; ++i)
      file[p.at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(p.value >> (8 * i));
    EXPECT_EQ(Outcome(file), p.outcome) << p.what;
  }
}

TEST(MetafileSamples, ShippedSamplesConvert) {
  for (const char* name : {"shapes.wmf", "text.wmf", "bitmap.wmf", "shapes.emf", "text.emf", "bitmap.emf"})
    EXPECT_EQ(Outcome(ReadData(name)), "svg") << name;
}

TEST(MetafileSamples, OpenPolylinesAreNotFilled) {
  const MetafileSvg svg = ConvertMetafile(MetafileKind::Wmf, ReadData("shapes.wmf"));
  const std::size_t at = svg.svg.find("<polyline ");
  ASSERT_NE(at, std::string::npos) << svg.svg;
  EXPECT_EQ(svg.svg.substr(at, 22), "<polyline fill=\"none\" ");
}

TEST(MetafileSamples, BitmapsArePlacedOnceNotTwice) {
  // bitmap.wmf stretches a 4 x 4 bitmap over (20, 10)-(180, 90) of its 200 x 100 box.
  const MetafileSvg svg = ConvertMetafile(MetafileKind::Wmf, ReadData("bitmap.wmf"));
  const std::size_t at = svg.svg.find("<image ");
  ASSERT_NE(at, std::string::npos) << svg.svg;
  const std::string element = svg.svg.substr(at, svg.svg.find("xlink:href", at) - at);
  EXPECT_NE(element.find("x=\"20.000000\" y=\"10.000000\" width=\"160.000000\" height=\"80.000000\""),
            std::string::npos)
      << element;
  EXPECT_EQ(element.find("transform"), std::string::npos) << element;
  EXPECT_NE(svg.svg.find("data:image/png;base64,", at), std::string::npos);
}

} // namespace
} // namespace ocrdesk
