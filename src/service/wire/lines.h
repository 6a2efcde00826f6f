#pragma once

#include <string>

namespace ocrdesk {

// What the engines find and the reply carries, in the pixels of the picture as it was sent. Kept
// apart from the reply writer so that the engines and the pictures depend on the values, not on
// how they are written out.
struct LineBox {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

struct RecognizedLine {
  std::string words; // UTF-8
  LineBox location;
};

} // namespace ocrdesk
