/*
 * Defines the two shared pointers, null until something assigns them.
 */
#include "shared_objects.h"

namespace ocrdesk {

MemoryStream* ImageStream = nullptr;
TImage* MainImage = nullptr;

} // namespace ocrdesk
