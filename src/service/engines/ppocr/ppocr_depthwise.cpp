/*
 * Computes 5 x 5 depthwise convolutions by summing each window directly. DirectDepthwiseFits
 * decides from a layer's parameters whether this code can take it, and MakeDirectDepthwise then
 * builds the layer, whose constructor and loops rely on that check having passed. In a forward
 * call the planes are shared out among threads; each is copied into a zero-bordered buffer,
 * convolved row by row and given to the fused activations before the next one starts.
 */
#include "service/engines/ppocr/ppocr_depthwise.h"

#include "service/engines/ppocr/ppocr_clones.h"
#include "service/engines/ppocr/ppocr_layers.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn/all_layers.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace ocrdesk {

namespace {

constexpr int kKernel = 5;

// One output row of one channel: kKernel input rows from `rows` on, `pitch` apart. The file is
// built with -O3 so that the loop over x is vectorised.
template <int Stride>
OCRDESK_VECTOR_CLONES void
WindowRow(const float* __restrict rows, int pitch, const float* __restrict weights, float bias,
          float* __restrict out, int width) {
  // Output x reads the five columns from x * Stride on: with stride 2, x = 3 covers columns 6 to
  // 10 of the padded rows. There is no bounds check, so the caller's padding and output width must
  // keep the last window inside pitch.
  for (int x = 0; x < width; ++x) {
    float sum = bias;
    for (int ky = 0; ky < kKernel; ++ky)
      for (int kx = 0; kx < kKernel; ++kx)
        sum += weights[ky * kKernel + kx] * rows[ky * pitch + x * Stride + kx];
    out[x] = sum;
  }
}

// Reads without checking that the entry exists; DirectDepthwiseFits tests presence and size before
// it calls this.
int Value(const cv::dnn::LayerParams& params, const char* name, int index) {
  return params.get(name).get<int>(index);
}

bool Pair(const cv::dnn::LayerParams& params, const char* name) {
  return params.has(name) && params.get(name).size() == 2;
}

// The parameters must have passed DirectDepthwiseFits. The four pads are stored in the order top,
// left, bottom, right.
class DirectDepthwise : public cv::dnn::Layer {
public:
  explicit DirectDepthwise(const cv::dnn::LayerParams& params)
      : Layer(params), strideY_(Value(params, "stride", 0)), strideX_(Value(params, "stride", 1)),
        top_(Value(params, "pad", 0)), left_(Value(params, "pad", 1)), bottom_(Value(params, "pad", 2)),
        right_(Value(params, "pad", 3)) {
    // The first blob holds the weights, 25 per channel; a second one, if there, holds one bias per
    // channel.
    blobs = params.blobs;
  }

  bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int, std::vector<cv::dnn::MatShape>& outputs,
                       std::vector<cv::dnn::MatShape>&) const override {
    cv::dnn::MatShape shape = inputs.at(0);
    // While a network is read its sizes may still be unknown (0); they stay so.
    if (shape[2] > 0) shape[2] = (shape[2] + top_ + bottom_ - kKernel) / strideY_ + 1;
    // Width 320 with pads of 2 and 2 gives 319 / 2 + 1 = 160 at stride 2, and 320 at stride 1. The
    // division rounds down, so a last window that would not fit whole is left out.
    if (shape[3] > 0) shape[3] = (shape[3] + left_ + right_ - kKernel) / strideX_ + 1;
    outputs.assign(1, shape);
    // false tells OpenCV that the output may not be written over the input's memory.
    return false;
  }

  // OpenCV hands a following activation (the networks' hard-swish) to the layer before it, so
  // that it runs on each plane while the plane is still in the cache.
  bool setActivation(const cv::Ptr<cv::dnn::ActivationLayer>& activation) override {
    return TakeActivation(activations_, activation);
  }

  void forward(cv::InputArrayOfArrays inputArrays, cv::OutputArrayOfArrays outputArrays,
               cv::OutputArrayOfArrays) override {
    std::vector<cv::Mat> inputs, outputs;
    inputArrays.getMatVector(inputs);
    outputArrays.getMatVector(outputs);
    const cv::Mat& in = inputs.at(0);
    cv::Mat& out = outputs.at(0);
    CV_Assert(in.type() == CV_32F && in.dims == 4 && in.size[1] == blobs[0].size[0]);
    const int planes = in.size[0] * in.size[1];
    // About 16 planes make a task: 96 planes ask for 6, and fewer than 16 run as one.
    cv::parallel_for_(
        cv::Range(0, planes), [&](const cv::Range& range) { ForwardPlanes(in, out, range); },
        std::max(1.0, planes / 16.0));
  }

private:
  // Each input plane is copied into a zero border first, so no window needs a bounds check.
  void ForwardPlanes(const cv::Mat& in, cv::Mat& out, const cv::Range& range) const {
    const int channels = in.size[1], height = in.size[2], width = in.size[3];
    const int outHeight = out.size[2], outWidth = out.size[3];
    const int pitch = width + left_ + right_;
    // One buffer serves all planes of the range. Each copy overwrites only the inner area, so the
    // border stays zero without being cleared again. It is local to the call, so threads do not
    // share it.
    std::vector<float> padded(static_cast<std::size_t>(height + top_ + bottom_) * pitch, 0.0f);
    for (int plane = range.start; plane < range.end; ++plane) {
      // Planes are numbered through the whole batch, while weights exist once per channel: with 96
      // channels, plane 130 is channel 34 of the second picture.
      const int channel = plane % channels;
      const float* source = in.ptr<float>() + static_cast<std::size_t>(plane) * height * width;
      for (int y = 0; y < height; ++y)
        std::memcpy(&padded[static_cast<std::size_t>(y + top_) * pitch + left_], source + static_cast<std::size_t>(y) * width,
                    static_cast<std::size_t>(width) * sizeof(float));
      const float* weights = blobs[0].ptr<float>() + static_cast<std::size_t>(channel) * kKernel * kKernel;
      const float bias = blobs.size() > 1 ? blobs[1].ptr<float>()[channel] : 0.0f;
      float* target = out.ptr<float>() + static_cast<std::size_t>(plane) * outHeight * outWidth;
      for (int y = 0; y < outHeight; ++y) {
        // The output height from getMemoryShapes guarantees that kKernel rows remain below this
        // one, even for the last y.
        const float* rows = &padded[static_cast<std::size_t>(y * strideY_) * pitch];
        float* row = target + static_cast<std::size_t>(y) * outWidth;
        // The stride is a template argument, so each loop is compiled for a constant step. The
        // else branch means 2, the only other stride DirectDepthwiseFits lets through.
        if (strideX_ == 1)
          WindowRow<1>(rows, pitch, weights, bias, row, outWidth);
        else
          WindowRow<2>(rows, pitch, weights, bias, row, outWidth);
      }
      const int planeSize = outHeight * outWidth;
      RunActivations(activations_, target, planeSize, planeSize, channel, channel + 1);
    }
  }

  int strideY_, strideX_, top_, left_, bottom_, right_;
  Activations activations_;
};

} // namespace

// The early returns come first on purpose: the reads by index further down need the entries and
// the weights they test for.
bool DirectDepthwiseFits(const cv::dnn::LayerParams& params) {
  if (!Pair(params, "kernel_size") || !Pair(params, "stride") || !Pair(params, "dilation")) return false;
  if (!params.has("pad") || params.get("pad").size() != 4 || params.has("pad_mode")) return false;
  if (params.blobs.empty() || params.blobs[0].dims != 4 || params.blobs[0].type() != CV_32F) return false;
  const cv::Mat& weights = params.blobs[0];
  const int outputs = params.get<int>("num_output", 0);
  const auto strideFits = [&](int i) { return Value(params, "stride", i) == 1 || Value(params, "stride", i) == 2; };
  const auto padFits = [&](int i) { return Value(params, "pad", i) >= 0 && Value(params, "pad", i) < kKernel; };
  // Depthwise means as many groups as outputs and a single input channel per filter. With
  // num_output missing it reads as 0, which no group count of 1 or more matches, so the layer is
  // turned down.
  return params.get<int>("group", 1) == outputs && weights.size[0] == outputs && weights.size[1] == 1 &&
         weights.size[2] == kKernel && weights.size[3] == kKernel && Value(params, "kernel_size", 0) == kKernel &&
         Value(params, "kernel_size", 1) == kKernel && Value(params, "dilation", 0) == 1 &&
         Value(params, "dilation", 1) == 1 && strideFits(0) && strideFits(1) && padFits(0) && padFits(1) &&
         padFits(2) && padFits(3) &&
         (params.blobs.size() == 1 || static_cast<int>(params.blobs[1].total()) == outputs);
}

// Call only with parameters that DirectDepthwiseFits has accepted.
cv::Ptr<cv::dnn::Layer> MakeDirectDepthwise(const cv::dnn::LayerParams& params) {
  return cv::makePtr<DirectDepthwise>(params);
}

} // namespace ocrdesk
