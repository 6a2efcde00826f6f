#pragma once

#include "TImage.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ocrdesk {

// The extension of a file name, with its dot: the text from the last "." to the
// end, unless a "/" follows that dot (a dot in a folder's name); otherwise empty.
std::string FileExtension(std::string_view fileName);

// The image kind sent with the picture: the extension without its dot, with only
// the letters A to Z lower-cased.
std::string ImageKind(std::string_view extension);

// The open dialog's filter ("description|pattern|..."): the formats that are
// listed, then every file.
std::string OpenDialogFilter();

// The picture in a file's bytes, read with the reader that the file name's
// extension selects (compared by the ASCII case rule): "bmp" and "ico" (Qt's
// readers), "wmf" and "emf" (converted to SVG), "jpg" and "jpeg" (header now,
// image data when first drawn), "png". Throws ocrdesk::Error with the reader's
// message, or "Unknown picture file extension (.EXT)".
std::unique_ptr<Picture> LoadPicture(std::string_view fileName, std::vector<std::uint8_t> bytes);

// The same for a file not read yet; an unknown extension is refused before the
// file is opened.
std::unique_ptr<Picture> LoadPictureFromFile(const std::string& fileName);

} // namespace ocrdesk
