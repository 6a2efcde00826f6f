#pragma once

#include <opencv2/dnn.hpp>

namespace ocrdesk {

// OpenCV 4.6 has a fast path for 3 x 3 depthwise convolutions only; the 5 x 5 ones of the PP-OCR
// networks go through its general convolution, one channel at a time as a tiny matrix product, and
// took over half of the recognition network's time. This layer sums each channel's window directly
// (5 x 5, stride 1 or 2, no dilation). Made by the "Convolution" maker UsePpOcrLayers registers.
cv::Ptr<cv::dnn::Layer> MakeDirectDepthwise(const cv::dnn::LayerParams& params);

// Whether the convolution the parameters describe is one the direct layer takes.
bool DirectDepthwiseFits(const cv::dnn::LayerParams& params);

} // namespace ocrdesk
