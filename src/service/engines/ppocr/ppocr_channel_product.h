#pragma once

#include <opencv2/dnn.hpp>

namespace ocrdesk {

// A product of a [N, C, H, W] tensor with per-channel weights [N, C, 1, 1] (the detection
// network's squeeze-and-excite gates) done as a per-channel scale. With the picture's size unknown
// while a network is read, OpenCV 4.6 makes such a product a general broadcasting one, some eight
// times slower (130 ms of a 1920 x 1088 detection's 1 s on one thread); every other product goes to
// OpenCV's own layer. Registered process-wide for OpenCV's "Eltwise" layers, once, however often
// called, before the networks are read (UsePpOcrLayers does it).
void UseChannelScaleProduct();

// Whether the product's inputs are a tensor and its per-channel weights, in either order: the
// index of the tensor, or -1.
int ChannelScaleTensor(const cv::dnn::MatShape& first, const cv::dnn::MatShape& second);

} // namespace ocrdesk
