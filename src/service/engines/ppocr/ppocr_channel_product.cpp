/*
 * Replaces OpenCV's maker of "Eltwise" layers with one that wraps plain products in a layer of its
 * own and leaves the rest to OpenCV. The wrapper keeps a complete OpenCV layer beside it and
 * decides on each forward call, from the shapes and types that arrive, whether to scale channel by
 * channel or to hand the call on. Registration has to come before a network is read, because the
 * maker runs while its layers are being created.
 */
#include "service/engines/ppocr/ppocr_channel_product.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "service/engines/ppocr/ppocr_clones.h"

namespace ocrdesk {

namespace {

// Elements a task of the thread pool takes at least: a few pages of memory, so that small tensors
// are not cut finer than the pool's cost pays for.
constexpr double kElementsPerTask = 1 << 16;

OCRDESK_VECTOR_CLONES void ScaleSpan(const float* in, float weight, float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    out[i] = in[i] * weight;
}

// The Mats are headers over the arrays' own data, so no tensor is copied.
std::vector<cv::Mat> Mats(cv::InputArrayOfArrays arrays) {
  std::vector<cv::Mat> mats;
  arrays.getMatVector(mats);
  return mats;
}

// OpenCV's product layer, with the per-channel case done directly.
class ChannelScaleProduct : public cv::dnn::Layer {
public:
  explicit ChannelScaleProduct(const cv::dnn::LayerParams& params)
      : Layer(params), general_(cv::dnn::EltwiseLayer::create(params)) {}

  bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
                       std::vector<cv::dnn::MatShape>& outputs,
                       std::vector<cv::dnn::MatShape>& internals) const override {
    return general_->getMemoryShapes(inputs, requiredOutputs, outputs, internals);
  }

  void finalize(cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs) override {
    // The general layer is prepared even if it may never run, since the path is chosen only in
    // forward.
    general_->finalize(inputs, outputs);
  }

  bool setActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer) override {
    // An activation fused into the general layer is applied by that layer alone, so once it
    // accepts one, forward must send everything there or the activation would be lost.
    activated_ = general_->setActivation(layer);
    return activated_;
  }

  void forward(cv::InputArrayOfArrays inputArrays, cv::OutputArrayOfArrays outputArrays,
               cv::OutputArrayOfArrays internals) override {
    const std::vector<cv::Mat> inputs = Mats(inputArrays);
    const int tensor = inputs.size() == 2 && !activated_ && inputs[0].type() == CV_32F && inputs[1].type() == CV_32F
                           ? ChannelScaleTensor(cv::dnn::shape(inputs[0]), cv::dnn::shape(inputs[1]))
                           : -1;
    if (tensor < 0) {
      general_->forward(inputArrays, outputArrays, internals);
      return;
    }
    std::vector<cv::Mat> outputs;
    outputArrays.getMatVector(outputs);
    // 1 - tensor is the other input's index: 0 gives 1 and 1 gives 0.
    Scale(inputs[static_cast<std::size_t>(tensor)], inputs[static_cast<std::size_t>(1 - tensor)], outputs.at(0));
  }

private:
  static void Scale(const cv::Mat& in, const cv::Mat& weights, cv::Mat& out) {
    // Scale walks both tensors with plain pointer steps, which needs them to be contiguous floats
    // of equal length.
    CV_Assert(out.type() == CV_32F && out.total() == in.total() && in.isContinuous() && out.isContinuous());
    // The weights are [N, C, 1, 1], so plane p of the N * C planes pairs with the p-th weight. A
    // [1, 96, 34, 60] tensor has 96 planes of 2040 values, 195840 in all, which asks for about 3
    // tasks of 65536.
    const int planes = in.size[0] * in.size[1];
    const auto plane = static_cast<std::size_t>(in.size[2]) * static_cast<std::size_t>(in.size[3]);
    cv::parallel_for_(
        cv::Range(0, planes),
        [&](const cv::Range& range) {
          for (int p = range.start; p < range.end; ++p)
            ScaleSpan(in.ptr<float>() + p * plane, weights.ptr<float>()[p], out.ptr<float>() + p * plane, plane);
        },
        std::max(1.0, static_cast<double>(planes) * static_cast<double>(plane) / kElementsPerTask));
  }

  cv::Ptr<cv::dnn::Layer> general_;
  bool activated_ = false;
};

// The name is compared in lower case, and a missing one counts as a sum. A product that carries
// coefficients goes to OpenCV's layer, as Scale does not apply them.
cv::Ptr<cv::dnn::Layer> MakeEltwise(cv::dnn::LayerParams& params) {
  std::string operation = params.get<std::string>("operation", "sum");
  std::transform(operation.begin(), operation.end(), operation.begin(), [](unsigned char c) { return std::tolower(c); });
  if (operation == "prod" && !params.has("coeff"))
    return cv::makePtr<ChannelScaleProduct>(params);
  return cv::dnn::EltwiseLayer::create(params);
}

} // namespace

// [1, 96, 34, 60] with [1, 96, 1, 1] gives 0, and the reverse order gives 1. The plane must hold
// more than one value, so two [N, C, 1, 1] inputs, or a size still unknown (0), give -1.
int ChannelScaleTensor(const cv::dnn::MatShape& first, const cv::dnn::MatShape& second) {
  const auto weightsOf = [](const cv::dnn::MatShape& tensor, const cv::dnn::MatShape& weights) {
    return tensor.size() == 4 && weights.size() == 4 && weights[0] == tensor[0] && weights[1] == tensor[1] &&
           weights[2] == 1 && weights[3] == 1 && tensor[2] * tensor[3] > 1;
  };
  if (weightsOf(first, second)) return 0;
  if (weightsOf(second, first)) return 1;
  return -1;
}

void UseChannelScaleProduct() {
  static std::once_flag once;
  std::call_once(once, [] { cv::dnn::LayerFactory::registerLayer("Eltwise", MakeEltwise); });
}

} // namespace ocrdesk
