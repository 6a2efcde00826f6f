#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ocrdesk::pngtest {

using Bytes = std::vector<std::uint8_t>;

// libpng's reading of a file, expanded to 8-bit RGBA (palette and low depths expanded, tRNS to alpha,
// 16-bit samples cut to their high byte, gray copied to R G B, opaque alpha added, no gamma applied).
// `error` is libpng's message when it rejects the file.
struct ReferenceImage {
  bool ok = false;
  std::string error;
  std::uint32_t width = 0, height = 0;
  Bytes rgba;
};
ReferenceImage DecodeWithLibpng(const Bytes& file);

// One chunk as it lies in a file.
struct ChunkInfo {
  std::size_t offset = 0; // of its length field
  std::uint32_t length = 0;
  std::string type;
  bool crcOk = false;
};
// Walks the chunks after the signature up to the end of the file or the first chunk that does not fit.
std::vector<ChunkInfo> ListChunks(const Bytes& file);

// Builds files from parts, for fixtures made in the test itself.
Bytes Chunk(const std::string& type, const Bytes& data);
Bytes PngFile(const std::vector<Bytes>& chunks); // the signature, then the chunks as given
Bytes Ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colorType,
           std::uint8_t interlace = 0);
Bytes Deflate(const Bytes& raw, int level = 6);
Bytes Inflate(const Bytes& stream); // throws std::runtime_error unless the stream is complete and sound
// The zlib stream of a file: its IDAT data in order.
Bytes IdatStream(const Bytes& file);

// Recomputes the CRC of the chunk whose length field is at `offset`.
void FixCrc(Bytes& file, std::size_t offset);

void PutBigEndian32(Bytes& out, std::size_t offset, std::uint32_t value);

} // namespace ocrdesk::pngtest

namespace ocrdesk::pngtest {

// libpng's writing of a file from raw rows laid out as in the file (packed samples, 16-bit big-endian),
// with every filter allowed so that libpng picks per row.
struct LibpngPicture {
  std::uint32_t width = 0, height = 0;
  int colorType = 2, depth = 8;
  bool interlaced = false;
  Bytes rows;         // height rows of RowBytes() bytes each
  Bytes palette;      // RGB triples, colour type 3 only
  Bytes transparency; // raw tRNS data, empty for none
  std::size_t RowBytes() const;
};
Bytes EncodeWithLibpng(const LibpngPicture& picture);

} // namespace ocrdesk::pngtest
