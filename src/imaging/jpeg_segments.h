#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ocrdesk {

// One marker segment of a JPEG file: its marker and the bytes after its length field, cut at the
// end of the file (complete tells whether the whole segment is there).
struct JpegSegment {
  std::uint8_t marker = 0;
  std::span<const std::uint8_t> body;
  bool complete = false;
};

// The marker segments of a JPEG file after its start marker, read as libjpeg reads them: stray and
// fill bytes between markers are passed over, markers without a length (restarts, TEM) skipped,
// and each scan's entropy-coded data stepped over. Anything that reads markers from a file's bytes
// goes through here, so that none of them sees a segment the decoder would not.
class JpegSegments {
public:
  explicit JpegSegments(std::span<const std::uint8_t> file) : file_(file) {}
  // The next segment; none at the end of the image, at a length field cut off or one below 2.
  std::optional<JpegSegment> Next();

private:
  std::span<const std::uint8_t> file_;
  std::size_t pos_ = 2; // past the start marker
};

} // namespace ocrdesk
