/*
 * Defines the exact texts that the corruption and hostile-file tests compare with what() of the
 * caught Error. The comparison covers the whole string, so spelling, spaces and line breaks are
 * all part of the expectation. The constants are inline and may be set up at run time, while
 * tables such as kCorruptions copy them during static initialisation. Including this header above
 * such a table ensures that the texts exist before they are copied.
 */
#pragma once

// The texts the PNG reader must give, written out here independently of the reader so that a
// change to either side shows.
#include <string>

namespace ocrdesk::pngtest {

// Also expected for a file shorter than the 8 signature bytes, even an empty one; from 8 bytes on,
// a cut file gives kUnexpectedEnd.
inline const std::string kBadSignature =
    "The file being readed is not a valid \"Portable Network Graphics\" image because it contains an invalid "
    "header. This file may be corruped, try obtaining it again.";
inline const std::string kHeaderNotFirst =
    "This \"Portable Network Graphics\" image is not supported or it might "
    "be invalid.\r\n(IHDR chunk is not the "
    "first)";
// HeaderLengthTwelve leaves the CRC stale and still expects this text, so the length has to be
// judged before the CRC.
inline const std::string kHeaderTooShort =
    "The \"Portable Network Graphics\" image could not be loaded because one of its "
    "main piece of data (ihdr) might be corrupted";
inline const std::string kSizeOver65535 =
    "This \"Portable Network Graphics\" image is not supported because either "
    "it's width or height exceeds the "
    "maximum size, which is 65535 pixels length.";
inline const std::string kUnknownCompression =
    "This \"Portable Network Graphics\" image is encoded with an unknown "
    "compression scheme which could not be decoded.";
inline const std::string kUnknownInterlace =
    "This \"Portable Network Graphics\" image uses an unknown interlace scheme which could not be decoded.";
inline const std::string kBadCrc =
    "This \"Portable Network Graphics\" image is not valid because it contains "
    "invalid pieces of data (crc error)";
inline const std::string kUnknownCritical =
    "This \"Portable Network Graphics\" image contains an unknown critical part which could not be decoded.";
inline const std::string kInvalidPalette =
    "The \"Portable Network Graphics\" image contains an invalid palette.";
// Expected when the compressed stream itself is cut off although the chunks are whole. A complete
// stream that holds too few rows gives kDataTooShort instead.
inline const std::string kMissingParts =
    "This \"Portable Network Graphics\" image is invalid because it has missing image parts.";
inline const std::string kDataError =
    "Could not decompress the image because it contains invalid compressed data.\r\n "
    "Description: data error (-3)";
inline const std::string kUnexpectedEnd =
    "This \"Portable Network Graphics\" image is invalid because the decoder "
    "found an unexpected end of the file.";
inline const std::string kNoData = "This \"Portable Network Graphics\" image contains no data.";

inline const std::string kSecondHeader =
    "This \"Portable Network Graphics\" image is invalid because it contains more than one header (ihdr).";
inline const std::string kZeroSize =
    "This \"Portable Network Graphics\" image is invalid because its width or height is zero.";
inline const std::string kUnknownFilterMethod =
    "This \"Portable Network Graphics\" image uses an unknown filter method which could not be decoded.";
inline const std::string kUnknownColorType =
    "This \"Portable Network Graphics\" image uses an unknown color type which could not be decoded.";
inline const std::string kBadBitDepth =
    "This \"Portable Network Graphics\" image uses a bit depth which its color type does not allow.";
// The limit is inclusive: 16384 x 16384 = 268435456 passes, while 20000 x 20000 = 400000000 is
// refused although both sides are below 65535.
inline const std::string kTooLarge =
    "This \"Portable Network Graphics\" image is too large to be loaded: it holds "
    "more than 268435456 pixels.";
inline const std::string kNoPalette =
    "This \"Portable Network Graphics\" image is invalid because it uses a palette but contains none.";
// An empty PLTE chunk ends up here too, not at kNoPalette, which is for a file without the chunk.
inline const std::string kIndexOutOfRange =
    "This \"Portable Network Graphics\" image is invalid because a pixel refers "
    "to a palette entry that does not exist.";
inline const std::string kDataTooShort =
    "This \"Portable Network Graphics\" image is invalid because its compressed "
    "image data ends before the last row.";
inline const std::string kUnknownRowFilter =
    "This \"Portable Network Graphics\" image is invalid because a row uses an unknown filter type.";

} // namespace ocrdesk::pngtest
