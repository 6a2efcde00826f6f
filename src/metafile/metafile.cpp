/*
 * Takes a metafile's pixel size from its header and its SVG from a helper process.
 * ReadMetafileHeader picks the format by signature and passes the frame through MulDiv and Sized.
 * ConvertMetafile calls it first, so a bad header never starts a process, and returns that size
 * with the helper's text.
 */
#include "metafile/metafile.h"

#include "common/error.h"
#include "metafile/metafile_bytes.h"
#include "metafile/metafile_process.h"

#include <cstdlib>

namespace ocrdesk {
namespace {

constexpr std::uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr std::uint32_t kEmfHeaderType = 1;
constexpr std::uint32_t kEmfSignature = 0x464D4520; // " EMF"
constexpr std::int64_t kHundredthMmPerInch = 2540, kScreenDpi = 96;

using namespace metafile_bytes;

// a * b / c rounded half away from zero, as the platform's sizes are computed; the operands here are
// at most 32-bit, so 64 bits hold the product.
std::int64_t MulDiv(std::int64_t a, std::int64_t b, std::int64_t c) {
  const std::int64_t p = a * b;
  // Division truncates, so half of c is added to the magnitude and the sign restored after: -5 / 2
  // becomes (5 + 1) / 2 = 3, then -3.
  const std::int64_t q = (std::llabs(p) + c / 2) / c;
  return p < 0 ? -q : q;
}

std::optional<MetafileHeader> Sized(MetafileKind kind, std::int64_t width, std::int64_t height) {
  // Tested before the narrowing casts: an EMF frame 13 units wide rounds to 0 pixels and is
  // refused, 14 gives 1.
  if (width <= 0 || height <= 0 || width > kMaxMetafileSide || height > kMaxMetafileSide) return std::nullopt;
  return MetafileHeader{kind, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
}

} // namespace

std::optional<MetafileHeader> ReadMetafileHeader(std::span<const std::uint8_t> file) {
  // The size test must come first, as Le32 does not check bounds.
  if (file.size() >= kEmfHeaderMinSize && Le32(file, 0) == kEmfHeaderType &&
      Le32(file, 40) == kEmfSignature) {
    // The frame is in hundredths of a millimetre.
    const std::int64_t w = std::int64_t{LeSigned32(file, 32)} - LeSigned32(file, 24);
    const std::int64_t h = std::int64_t{LeSigned32(file, 36)} - LeSigned32(file, 28);
    return Sized(MetafileKind::Emf, MulDiv(w, kScreenDpi, kHundredthMmPerInch),
                 MulDiv(h, kScreenDpi, kHundredthMmPerInch));
  }
  if (file.size() >= kPlaceableHeaderSize + kWmfHeaderSize && Le32(file, 0) == kPlaceableKey) {
    std::uint16_t checksum = 0;
    for (std::size_t at = 0; at < 20; at += 2)
      checksum ^= Le16(file, at);
    const std::int64_t inch = Le16(file, 14);
    // A zero inch would also be a zero divisor in MulDiv.
    if (checksum != Le16(file, 20) || inch == 0) return std::nullopt;
    const std::int64_t w = std::int64_t{LeSigned16(file, 10)} - LeSigned16(file, 6);
    const std::int64_t h = std::int64_t{LeSigned16(file, 12)} - LeSigned16(file, 8);
    // Rounding twice matters: 99 units at 1000 per inch give 251 hundredths, then 9 pixels, where
    // one step would give 10.
    return Sized(MetafileKind::Wmf,
                 MulDiv(MulDiv(w, kHundredthMmPerInch, inch), kScreenDpi, kHundredthMmPerInch),
                 MulDiv(MulDiv(h, kHundredthMmPerInch, inch), kScreenDpi, kHundredthMmPerInch));
  }
  return std::nullopt;
}

MetafileSvg ConvertMetafile([[maybe_unused]] MetafileKind kind, std::span<const std::uint8_t> file) {
  const Error invalid("Metafile is not valid");
  if (file.size() > kMaxMetafileBytes) throw invalid;
  const std::optional<MetafileHeader> header = ReadMetafileHeader(file);
  if (!header) throw invalid;

  const std::string helper = MetafileHelperPath();
  IsolatedRunLimits limits;
  limits.max_output = kMaxMetafileSvgBytes;
  IsolatedResult run = RunIsolated({helper}, file, limits);
  if (run.outcome == IsolatedOutcome::CouldNotStart)
    throw Error("Metafiles cannot be shown: the helper program " + helper + " could not be started");
  // A timeout, a crash or oversized output counts as a bad file; only a failed start, which says
  // nothing about the file, is reported apart.
  if (run.outcome != IsolatedOutcome::Exited || run.exit_code != 0 || run.output.empty()) throw invalid;
  return MetafileSvg{std::move(run.output), static_cast<double>(header->width),
                     static_cast<double>(header->height)};
}

} // namespace ocrdesk
