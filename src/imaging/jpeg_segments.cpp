#include "imaging/jpeg_segments.h"

namespace ocrdesk {

namespace {

bool IsStandaloneMarker(std::uint8_t marker) {
  return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8);
}

// From inside a scan's entropy-coded data to its end: the first 0xFF that is neither a stuffed
// byte (FF 00) nor a restart marker (FF D0-D7).
std::size_t EndOfEntropyData(std::span<const std::uint8_t> file, std::size_t pos) {
  for (; pos + 1 < file.size(); ++pos) {
    if (file[pos] != 0xFF) continue;
    const std::uint8_t next = file[pos + 1];
    if (next != 0x00 && !(next >= 0xD0 && next <= 0xD7)) return pos;
  }
  return file.size();
}

} // namespace

std::optional<JpegSegment> JpegSegments::Next() {
  while (pos_ + 1 < file_.size()) {
    if (file_[pos_] != 0xFF || file_[pos_ + 1] == 0xFF) { // stray bytes and fill bytes
      ++pos_;
      continue;
    }
    const std::uint8_t marker = file_[pos_ + 1];
    pos_ += 2;
    if (marker == 0xD9) break; // EOI
    if (IsStandaloneMarker(marker)) continue;
    if (pos_ + 2 > file_.size()) break;
    const std::size_t length = (std::size_t{file_[pos_]} << 8) | file_[pos_ + 1];
    if (length < 2) break; // libjpeg refuses such a segment itself
    const std::size_t start = pos_ + 2;
    const bool complete = length - 2 <= file_.size() - start;
    const JpegSegment segment{marker, file_.subspan(start, complete ? length - 2 : file_.size() - start),
                              complete};
    pos_ += length;
    if (marker == 0xDA) pos_ = EndOfEntropyData(file_, pos_);
    return segment;
  }
  pos_ = file_.size();
  return std::nullopt;
}

} // namespace ocrdesk
