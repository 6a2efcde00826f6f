#pragma once

#include <cstddef>

namespace ocrdesk {

// Registers, in OpenCV's process-wide layer registry, the layers of our own that the PP-OCR
// networks run faster on than on OpenCV 4.6's: once, however often called, and before the
// networks are read (OpenCV makes their layers as they are first used).
//  - 5 x 5 depthwise convolutions (see ppocr_depthwise.h);
//  - hard-swish, x * clip(x + 3, 0, 6) / 6: OpenCV's own takes about 6 ns a value, as long as the
//    convolution before it, and it runs inside every convolution it follows;
//  - products with per-channel weights (see ppocr_channel_product.h).
void UsePpOcrLayers();

// Hard-swish of n values; `in` may be `out`.
void HardSwish(const float* in, float* out, std::size_t n);

} // namespace ocrdesk
