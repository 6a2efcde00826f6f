#pragma once

#include <opencv2/dnn/all_layers.hpp>

#include <cstddef>
#include <vector>

namespace ocrdesk {

// Registers, in OpenCV's process-wide layer registry, the layers of our own that the PP-OCR
// networks run faster on than on OpenCV 4.6's: once, however often called, and before the
// networks are read (OpenCV makes their layers as they are first used).
//  - 5 x 5 depthwise convolutions (see ppocr_depthwise.h), 1 x 1 ones, fully connected layers
//    with weights of their own and products of two inputs (ppocr_pointwise.h);
//  - softmax over the last axis, where OpenCV's own takes some 10 ns a value;
//  - hard-swish, x * clip(x + 3, 0, 6) / 6: OpenCV's own takes about 6 ns a value, as long as the
//    convolution before it, and it runs inside every convolution it follows;
//  - products with per-channel weights (see ppocr_channel_product.h);
//  - 2 x 2 transposed convolutions of stride 2 (see ppocr_transposed.h).
void UsePpOcrLayers();

// Hard-swish of n values; `in` may be `out`.
void HardSwish(const float* in, float* out, std::size_t n);

// The activations our layers run on their output while it is in the cache, in order: OpenCV
// offers them one by one (the networks' hard-swish, then the scale and shift after it).
using Activations = std::vector<cv::Ptr<cv::dnn::ActivationLayer>>;
// setActivation of our layers: whether `offered` is now one of the activations `held`. An empty
// one lets go of them all: OpenCV offers that before it offers them again, whenever it sets the
// network up for a new input size.
bool TakeActivation(Activations& held, const cv::Ptr<cv::dnn::ActivationLayer>& offered);
// Runs them on planes cn0 to cn1 (len values each, planeSize apart, from `planes` on), in place.
void RunActivations(const Activations& held, float* planes, int len, std::size_t planeSize, int cn0, int cn1);

} // namespace ocrdesk
