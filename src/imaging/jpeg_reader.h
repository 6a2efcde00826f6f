#pragma once

#include "imaging/decoded_image.h"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ocrdesk {

// Holds a whole JPEG file. Open() decodes only the header (markers up to the start of the image data);
// Decode() decodes the image data. Either throws ocrdesk::Error("JPEG error #N"), N being libjpeg's
// message code of its fatal error; libjpeg's warnings are ignored, so damaged entropy data still
// yields the picture as far as libjpeg could rebuild it.
//
// Pictures that the program could never hold are refused with a message of our own before anything
// of their size is allocated: more than kMaxJpegPixels pixels, or a progressive file with more scans
// than MaxJpegScans allows for its size (a small file of many scans could otherwise keep the program
// busy for minutes).
class JpegPicture {
public:
  static JpegPicture Open(std::vector<std::uint8_t> file);
  std::uint32_t Width() const;
  std::uint32_t Height() const;
  DecodedImage Decode() const; // 8-bit RGBA (alpha 255), from imaging/decoded_image.h

private:
  explicit JpegPicture(std::vector<std::uint8_t> file) : file_(std::move(file)) {}
  std::vector<std::uint8_t> file_;
  std::uint32_t width_ = 0, height_ = 0;
};

// 8192 x 8192: 256 MiB as RGBA, and libjpeg's own buffers stay within the same order.
inline constexpr std::uint64_t kMaxJpegPixels = std::uint64_t{1} << 26;
// libjpeg-turbo's own tools suggest this bound; real progressive files use about ten.
inline constexpr int kMaxJpegScans = 500;
// Each scan walks the whole picture again, so the bound on scans shrinks as pictures grow: twelve
// for the largest picture we take (about a second of decoding), 67 for 4000 x 3000, 500 below 1.6
// million pixels.
inline constexpr std::uint64_t kMaxJpegScanPixels = 12 * kMaxJpegPixels;
int MaxJpegScans(std::uint32_t width, std::uint32_t height);
// The message of a file refused for holding more than `allowed` scans.
std::string TooManyJpegScansMessage(int allowed);
// The scans (start-of-scan markers) of a JPEG file, counted from its bytes alone and no further than
// stopAfter + 1, so a file of endless scans is known for one without decoding any of it. Bytes
// between markers are passed over, as libjpeg passes over them.
int CountJpegScans(std::span<const std::uint8_t> file, int stopAfter);
// Throws ocrdesk::Error with TooManyJpegScansMessage when the file holds more scans than its size
// allows: the refusal the decoder would reach after decoding as many scans as are allowed.
void CheckJpegScanCount(std::span<const std::uint8_t> file, std::uint32_t width, std::uint32_t height);
// What libjpeg may allocate for itself (a progressive file keeps all its coefficients).
inline constexpr long kMaxJpegLibraryMemory = 512L << 20;

} // namespace ocrdesk
