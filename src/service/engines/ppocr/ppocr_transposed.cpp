/*
 * Computes a 2 x 2 transposed convolution of stride 2 as a 1 x 1 convolution with four times the
 * outputs, then writes those sums out as 2 x 2 blocks. DirectTransposedFits has to accept the
 * parameters before MakeDirectTransposed gets them, since the constructor reads the weights
 * without checking their shape itself. The weights are rearranged once, at construction; forward
 * then cuts each picture into bands of rows that run in parallel and write to separate output
 * rows.
 */
#include "service/engines/ppocr/ppocr_transposed.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn/all_layers.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

#include "service/engines/ppocr/ppocr_pointwise.h"

namespace ocrdesk {

namespace {

// Positions a band of input rows holds at least: enough for the 1 x 1 layer's blocks to pay for
// a task of the thread pool, few enough for its sums to stay in the cache.
constexpr int kBandPositions = 4096;

// Compares every number stored under name with value; a missing entry gives absentFits. Two
// numbers are expected, or four for "pad", so a lone 2 as kernel_size is refused although it
// matches.
bool PairIs(const cv::dnn::LayerParams& params, const char* name, int value, bool absentFits) {
  if (!params.has(name)) return absentFits;
  const cv::dnn::DictValue& v = params.get(name);
  for (int i = 0; i < v.size(); ++i)
    if (v.get<int>(i) != value) return false;
  return v.size() == 2 || (v.size() == 4 && std::string(name) == "pad");
}

// The 1 x 1 convolution whose output channel 4 * o + 2 * dy + dx is the transposed one's output
// channel o at corner (dy, dx) of each block.
cv::dnn::LayerParams PointwiseParams(const cv::dnn::LayerParams& params) {
  const cv::Mat& weights = params.blobs[0]; // [inputs, outputs, 2, 2]
  const int inputs = weights.size[0], outputs = weights.size[1];
  const int corners[] = {4 * outputs, inputs, 1, 1};
  cv::Mat pointwise(4, corners, CV_32F), bias(1, 4 * outputs, CV_32F);
  for (int o = 0; o < outputs; ++o)
    for (int corner = 0; corner < 4; ++corner) {
      // The weights go from input-first to output-first order. With 64 inputs and 16 outputs,
      // input 1, output 2, corner 3 is read at (1 * 16 + 2) * 4 + 3 = 75 and written at (4 * 2 +
      // 3) * 64 + 1 = 705.
      for (int c = 0; c < inputs; ++c)
        pointwise.ptr<float>()[(4 * o + corner) * inputs + c] = weights.ptr<float>()[(c * outputs + o) * 4 + corner];
      // Each output pixel comes from exactly one corner channel, so all four corners carry the
      // channel's full bias. Without a bias blob they get zeros, as bias_term is set either way.
      bias.ptr<float>()[4 * o + corner] = params.blobs.size() > 1 ? params.blobs[1].ptr<float>()[o] : 0.0f;
    }
  cv::dnn::LayerParams out;
  out.name = params.name + "/corners";
  out.type = "Convolution";
  const int one[] = {1, 1}, none[] = {0, 0, 0, 0};
  out.set("kernel_size", cv::dnn::DictValue::arrayInt(one, 2));
  out.set("stride", cv::dnn::DictValue::arrayInt(one, 2));
  out.set("dilation", cv::dnn::DictValue::arrayInt(one, 2));
  out.set("pad", cv::dnn::DictValue::arrayInt(none, 4));
  out.set("num_output", 4 * outputs);
  out.set("bias_term", true);
  out.blobs = {pointwise, bias};
  return out;
}

class DirectTransposed : public cv::dnn::Layer {
public:
  explicit DirectTransposed(cv::dnn::LayerParams& params)
      : inputs_(params.blobs[0].size[0]), outputs_(params.blobs[0].size[1]) {
    cv::dnn::LayerParams corners = PointwiseParams(params);
    CV_Assert(DirectPointwiseFits(corners));
    corners_ = MakeDirectPointwise(corners);
    // Copies the blobs along with the name and type, which is why both sets are cleared below.
    // corners_ has to be made before that, while the weights are still there.
    setParamsFrom(params);
    // The network's copy of the weights is not used again.
    params.blobs.clear();
    blobs.clear();
  }

  // For 16 outputs, [1, 64, 272, 480] becomes [1, 16, 544, 960]. Returning false tells OpenCV that
  // the output cannot share the input's memory.
  bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int, std::vector<cv::dnn::MatShape>& outputs,
                       std::vector<cv::dnn::MatShape>&) const override {
    cv::dnn::MatShape shape = inputs.at(0);
    shape[1] = outputs_;
    shape[2] *= 2;
    shape[3] *= 2;
    outputs.assign(1, shape);
    return false;
  }

  void forward(cv::InputArrayOfArrays inputArrays, cv::OutputArrayOfArrays outputArrays,
               cv::OutputArrayOfArrays) override {
    std::vector<cv::Mat> inputs, outputs;
    inputArrays.getMatVector(inputs);
    outputArrays.getMatVector(outputs);
    const cv::Mat& in = inputs.at(0);
    cv::Mat& out = outputs.at(0);
    CV_Assert(in.type() == CV_32F && in.dims == 4 && in.size[1] == inputs_ && in.isContinuous() && out.isContinuous());
    const int height = in.size[2], width = in.size[3];
    // A width of 480 gives 4096 / 480 = 8 rows a band, so 272 rows make 34 bands. Pictures wider
    // than 4096 still get one row, and the inner max keeps a zero width from dividing.
    const int rows = std::max(1, std::min(height, kBandPositions / std::max(1, width)));
    // Rounded up: the last band may be shorter, and forward cuts it off at height.
    const int bands = (height + rows - 1) / rows;
    for (int n = 0; n < in.size[0]; ++n)
      cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
        for (int band = range.start; band < range.end; ++band)
          ForwardBand(in, n, band * rows, std::min(height, (band + 1) * rows), out);
      });
  }

private:
  // Input rows [top, bottom) of picture n: copied out, summed by the 1 x 1 layer (which runs its
  // blocks in turn here: OpenCV's pool does not nest), and spread into 2 x 2 blocks.
  void ForwardBand(const cv::Mat& in, int n, int top, int bottom, cv::Mat& out) const {
    const int width = in.size[3], rows = bottom - top;
    const auto plane = static_cast<std::size_t>(in.size[2]) * static_cast<std::size_t>(width);
    const auto span = static_cast<std::size_t>(rows) * static_cast<std::size_t>(width);
    const int bandShape[] = {1, inputs_, rows, width}, sumShape[] = {1, 4 * outputs_, rows, width};
    // Both buffers belong to this call, as several bands run at once. They also share corners_, so
    // its forward must not keep state that another call could disturb.
    std::vector<cv::Mat> band{cv::Mat(4, bandShape, CV_32F)}, sums{cv::Mat(4, sumShape, CV_32F)}, none;
    // A channel's rows lie plane floats apart in the picture but must lie span floats apart in the
    // band, hence one copy per channel.
    for (int c = 0; c < inputs_; ++c)
      std::memcpy(band[0].ptr<float>() + c * span, in.ptr<float>(n) + c * plane + static_cast<std::size_t>(top) * width,
                  span * sizeof(float));
    corners_->forward(band, sums, none);
    // The output has twice the rows and twice the columns, so one of its channels is four input
    // planes long.
    const std::size_t outWidth = 2 * static_cast<std::size_t>(width), outPlane = 4 * plane;
    for (int o = 0; o < outputs_; ++o)
      for (int dy = 0; dy < 2; ++dy)
        for (int y = 0; y < rows; ++y) {
          // left holds the corners with dx = 0 and the next channel those with dx = 1: for o = 1
          // and dy = 1 these are channels 6 and 7. With top = 8 and y = 3 they fill output row 2 *
          // 11 + 1 = 23, taking turns along it.
          const float* left = sums[0].ptr<float>() + (4 * o + 2 * dy) * span + static_cast<std::size_t>(y) * width;
          const float* right = left + span;
          float* target = out.ptr<float>(n) + o * outPlane + (2 * static_cast<std::size_t>(top + y) + dy) * outWidth;
          for (int x = 0; x < width; ++x) {
            target[2 * x] = left[x];
            target[2 * x + 1] = right[x];
          }
        }
  }

  int inputs_, outputs_;
  cv::Ptr<cv::dnn::Layer> corners_;
};

} // namespace

// Kernel and stride must be given explicitly, while absent padding, dilation and adj count as
// their neutral values. The weights must be continuous floats because PointwiseParams indexes them
// through one flat pointer, and a bias needs one float per output channel.
bool DirectTransposedFits(const cv::dnn::LayerParams& params) {
  if (!PairIs(params, "kernel_size", 2, false) || !PairIs(params, "stride", 2, false) ||
      !PairIs(params, "pad", 0, true) || !PairIs(params, "dilation", 1, true) || !PairIs(params, "adj", 0, true))
    return false;
  if (params.has("pad_mode") || params.get<int>("group", 1) != 1 || params.blobs.empty()) return false;
  const cv::Mat& weights = params.blobs[0];
  if (weights.dims != 4 || weights.type() != CV_32F || !weights.isContinuous() || weights.size[2] != 2 ||
      weights.size[3] != 2 || params.get<int>("num_output", weights.size[1]) != weights.size[1])
    return false;
  return params.blobs.size() == 1 ||
         (params.blobs[1].type() == CV_32F && static_cast<int>(params.blobs[1].total()) == weights.size[1]);
}

// Empties params.blobs, so the same parameters cannot make a second layer.
cv::Ptr<cv::dnn::Layer> MakeDirectTransposed(cv::dnn::LayerParams& params) {
  return cv::Ptr<cv::dnn::Layer>(new DirectTransposed(params));
}

} // namespace ocrdesk
