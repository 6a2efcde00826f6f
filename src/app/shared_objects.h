#pragma once

namespace ocrdesk {

class MemoryStream;
class TImage;

// The program's two shared objects: the main window creates both in its creation
// handler; the region-selection window writes the crop through them.
extern MemoryStream* ImageStream;
extern TImage* MainImage;

} // namespace ocrdesk
