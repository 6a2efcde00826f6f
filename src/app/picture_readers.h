#pragma once

#include "TImage.h"

#include <memory>
#include <string>
#include <string_view>

namespace ocrdesk {

// The extension of a file name, with its dot: the text from the last "." to the
// end, unless a "/" follows that dot (a dot in a folder's name); otherwise empty.
std::string FileExtension(std::string_view fileName);

// The image kind sent with the picture: the extension without its dot, with only
// the letters A to Z lower-cased.
std::string ImageKind(std::string_view extension);

// Reads the picture of a file with the reader that its extension selects:
// "bmp" and "ico" (Qt's readers), "wmf" and "emf" (converted to SVG), "jpg" and
// "jpeg" (header now, image data when first drawn), "png". Throws
// ocrdesk::Error with the reader's message, or "Unknown picture file extension
// (.EXT)".
std::unique_ptr<Picture> LoadPictureFromFile(const std::string& fileName);

} // namespace ocrdesk
