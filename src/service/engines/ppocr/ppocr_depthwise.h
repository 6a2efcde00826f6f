#pragma once

#include <opencv2/dnn.hpp>

namespace ocrdesk {

// OpenCV 4.6 has a fast path for 3 x 3 depthwise convolutions only; the 5 x 5 ones of the PP-OCR
// networks go through its general convolution, one channel at a time as a tiny matrix product, and
// took over half of the recognition network's time. This registers, for OpenCV's "Convolution"
// layers, a maker that gives 5 x 5 depthwise ones (stride 1 or 2, no dilation) a layer of our own
// that sums each channel's window directly, and every other convolution OpenCV's own.
// OpenCV's layer registry is process-wide, so this is too; it is done once, however often called,
// and must come before the networks are read (OpenCV makes their layers as they are first used).
void UseDirectDepthwiseConvolution();

// Whether the convolution the parameters describe is one the direct layer takes.
bool DirectDepthwiseFits(const cv::dnn::LayerParams& params);

} // namespace ocrdesk
