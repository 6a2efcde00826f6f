#pragma once

#include <opencv2/dnn.hpp>

namespace ocrdesk {

// The detection network doubles its map twice with 2 x 2 transposed convolutions of stride 2.
// OpenCV 4.6 runs them through a column buffer as large as the output (50 MB of a 1920 x 1088
// screen's detection) at some 5 GFLOPS. Without overlap between the windows, such a convolution
// is a 1 x 1 one to four outputs a channel, one for each corner of the 2 x 2 block it writes:
// this layer runs the direct 1 x 1 layer on bands of a few rows and spreads each band's sums over
// its blocks. Made by the "Deconvolution" maker UsePpOcrLayers registers.
cv::Ptr<cv::dnn::Layer> MakeDirectTransposed(cv::dnn::LayerParams& params);

// Whether the transposed convolution the parameters describe is one the layer takes: 2 x 2 of
// stride 2, no padding, dilation, output padding or groups.
bool DirectTransposedFits(const cv::dnn::LayerParams& params);

} // namespace ocrdesk
