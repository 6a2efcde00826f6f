/*
 * Replaces several of OpenCV's dnn layer types with faster ones for the cases they fit, and leaves
 * the other cases to OpenCV. UsePpOcrLayers registers a maker for each type; when a network is
 * built, the maker looks at the layer's parameters and picks the implementation. Hard-swish runs
 * either as a layer of its own through forward, or plane by plane through forwardSlice inside the
 * layer before it. For our own layers, TakeActivation collects such activations while the network
 * is set up and RunActivations applies them to the output.
 */
#include "service/engines/ppocr/ppocr_layers.h"

#include <opencv2/core/hal/hal.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/dnn/layer.details.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

#include "service/engines/ppocr/ppocr_channel_product.h"
#include "service/engines/ppocr/ppocr_clones.h"
#include "service/engines/ppocr/ppocr_depthwise.h"
#include "service/engines/ppocr/ppocr_pointwise.h"
#include "service/engines/ppocr/ppocr_transposed.h"

namespace ocrdesk {

namespace {

// Gives 0 up to x = -3 and x itself from 3 on; between them x = 1 gives 1 * 4 / 6, about 0.67.
// Each value is read before its own place is written, so in and out may be the same array, but not
// arrays shifted against each other.
OCRDESK_VECTOR_CLONES void HardSwishRun(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float x = in[i];
    out[i] = x * std::min(std::max(x + 3.0f, 0.0f), 6.0f) * (1.0f / 6.0f);
  }
}

class FastHardSwish : public cv::dnn::ActivationLayer {
public:
  explicit FastHardSwish(const cv::dnn::LayerParams& params) { setParamsFrom(params); }
  static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params) { return cv::makePtr<FastHardSwish>(params); }

  bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int, std::vector<cv::dnn::MatShape>& outputs,
                       std::vector<cv::dnn::MatShape>&) const override {
    outputs.assign(1, inputs.at(0));
    return true; // may run in place
  }

  void forward(cv::InputArrayOfArrays inputArrays, cv::OutputArrayOfArrays outputArrays,
               cv::OutputArrayOfArrays) override {
    std::vector<cv::Mat> inputs, outputs;
    inputArrays.getMatVector(inputs);
    outputArrays.getMatVector(outputs);
    const cv::Mat& in = inputs.at(0);
    cv::Mat& out = outputs.at(0);
    // The chunks below index the data as one flat array, which holds only for continuous matrices
    // of equal total.
    CV_Assert(in.type() == CV_32F && in.isContinuous() && out.isContinuous() && in.total() == out.total());
    constexpr std::size_t kChunk = 16384;
    const std::size_t total = in.total();
    // Rounded up, so a remainder gets a chunk of its own: 40000 values make 3 chunks, the last
    // with 7232.
    const int chunks = static_cast<int>((total + kChunk - 1) / kChunk);
    cv::parallel_for_(cv::Range(0, chunks), [&](const cv::Range& range) {
      const std::size_t start = static_cast<std::size_t>(range.start) * kChunk;
      const std::size_t end = std::min(total, static_cast<std::size_t>(range.end) * kChunk);
      HardSwishRun(in.ptr<float>() + start, out.ptr<float>() + start, end - start);
    });
  }

  // Called by the layer before it, on planes cn0 to cn1 of its output, planeSize apart. OpenCV's
  // 1 x 1 convolution asks for a negative len past the end of a plane; its own activations do
  // nothing then.
  void forwardSlice(const float* in, float* out, int len, std::size_t planeSize, int cn0, int cn1) const override {
    if (len <= 0) return;
    // The pointers already stand at plane cn0, so cn0 and cn1 serve only to count the planes.
    for (int c = cn0; c < cn1; ++c, in += planeSize, out += planeSize)
      HardSwishRun(in, out, static_cast<std::size_t>(len));
  }
};

// With the highest value subtracted first, the largest exponent is 0: nothing overflows and the
// sum is at least about 1. A row of 1000, 1000 becomes 0, 0, then 1, 1, then 0.5, 0.5. Needs n of
// at least 1, as the maximum is dereferenced.
void SoftmaxRow(const float* in, float* out, int n) {
  const float highest = *std::max_element(in, in + n);
  for (int i = 0; i < n; ++i)
    out[i] = in[i] - highest;
  cv::hal::exp32f(out, out, n);
  float sum = 0;
  for (int i = 0; i < n; ++i)
    sum += out[i];
  const float scale = 1.0f / sum;
  for (int i = 0; i < n; ++i)
    out[i] *= scale;
}

// Softmax over the last axis (the recognition network's attention, over a line's steps), where
// OpenCV 4.6 takes some 10 ns a value; over any other axis, OpenCV's own.
class LastAxisSoftmax : public cv::dnn::Layer {
public:
  // OpenCV's layer is made in every case, because whether the axis is the last one is known only
  // once the input shapes arrive.
  explicit LastAxisSoftmax(cv::dnn::LayerParams& params)
      : axis_(params.get<int>("axis", 1)), openCv_(cv::dnn::SoftmaxLayer::create(params)) {
    setParamsFrom(params);
  }

  bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
                       std::vector<cv::dnn::MatShape>& outputs, std::vector<cv::dnn::MatShape>& internals) const override {
    const int dims = static_cast<int>(inputs.at(0).size());
    // Decided here and relied on by finalize and forward, so shapes must be set first; mutable
    // because this method is const. With three dimensions, axis 2 and -1 both count as last.
    lastAxis_ = axis_ == dims - 1 || axis_ == -1;
    if (!lastAxis_) return openCv_->getMemoryShapes(inputs, requiredOutputs, outputs, internals);
    outputs.assign(1, inputs.at(0));
    return true; // may run in place
  }

  void finalize(cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs) override {
    if (!lastAxis_) openCv_->finalize(inputs, outputs);
  }

  void forward(cv::InputArrayOfArrays inputArrays, cv::OutputArrayOfArrays outputArrays,
               cv::OutputArrayOfArrays internals) override {
    if (!lastAxis_) return openCv_->forward(inputArrays, outputArrays, internals);
    std::vector<cv::Mat> inputs, outputs;
    inputArrays.getMatVector(inputs);
    outputArrays.getMatVector(outputs);
    const cv::Mat& in = inputs.at(0);
    cv::Mat& out = outputs.at(0);
    CV_Assert(in.type() == CV_32F && in.isContinuous() && out.isContinuous() && in.total() == out.total());
    const int length = in.size[in.dims - 1];
    // An empty last axis gives 0 rows, so SoftmaxRow is never called with no values.
    const int rows = static_cast<int>(in.total() / static_cast<std::size_t>(std::max(1, length)));
    // About 64 rows go to a stripe: 640 rows make 10, while 64 or fewer stay in one.
    cv::parallel_for_(
        cv::Range(0, rows),
        [&](const cv::Range& range) {
          for (int r = range.start; r < range.end; ++r)
            SoftmaxRow(in.ptr<float>() + static_cast<std::size_t>(r) * length,
                       out.ptr<float>() + static_cast<std::size_t>(r) * length, length);
        },
        std::max(1.0, rows / 64.0));
  }

private:
  int axis_;
  mutable bool lastAxis_ = false;
  cv::Ptr<cv::dnn::Layer> openCv_;
};

cv::Ptr<cv::dnn::Layer> MakeSoftmax(cv::dnn::LayerParams& params) {
  // SoftmaxRow yields plain probabilities, so the logarithmic form goes to OpenCV.
  if (params.get<bool>("log_softmax", false)) return cv::dnn::SoftmaxLayer::create(params);
  return cv::Ptr<cv::dnn::Layer>(new LastAxisSoftmax(params));
}

cv::Ptr<cv::dnn::Layer> MakeInnerProduct(cv::dnn::LayerParams& params) {
  if (DirectInnerProductFits(params)) return MakeDirectInnerProduct(params);
  // No stored weights means both factors arrive as inputs.
  if (params.blobs.empty()) return MakeBatchedProduct(params);
  return cv::dnn::InnerProductLayer::create(params);
}

// OpenCV's create is called directly: asking the factory for the type by name would lead back to
// this maker.
cv::Ptr<cv::dnn::Layer> MakeConvolution(cv::dnn::LayerParams& params) {
  if (DirectDepthwiseFits(params)) return MakeDirectDepthwise(params);
  if (DirectPointwiseFits(params)) return MakeDirectPointwise(params);
  return cv::dnn::ConvolutionLayer::create(params);
}

cv::Ptr<cv::dnn::Layer> MakeDeconvolution(cv::dnn::LayerParams& params) {
  if (DirectTransposedFits(params)) return MakeDirectTransposed(params);
  return cv::dnn::DeconvolutionLayer::create(params);
}

} // namespace

// Returning false leaves the activation to run as a layer of its own, which also happens to a
// fifth one offered.
bool TakeActivation(Activations& held, const cv::Ptr<cv::dnn::ActivationLayer>& offered) {
  constexpr std::size_t kMost = 4;
  if (offered.empty()) held.clear();
  if (offered.empty()) return false;
  if (held.size() == kMost) return false;
  held.push_back(offered);
  return true;
}

// Each activation works on what the one before it left in the planes, so their order in held
// matters.
void RunActivations(const Activations& held, float* planes, int len, std::size_t planeSize, int cn0, int cn1) {
  for (const cv::Ptr<cv::dnn::ActivationLayer>& activation : held)
    activation->forwardSlice(planes, planes, len, planeSize, cn0, cn1);
}

void HardSwish(const float* in, float* out, std::size_t n) {
  HardSwishRun(in, out, n);
}

void UsePpOcrLayers() {
  UseChannelScaleProduct();
  static std::once_flag once;
  // OpenCV reports an error when the same maker is registered twice for a type, hence the flag;
  // threads arriving meanwhile wait until the registration is done.
  std::call_once(once, [] {
    cv::dnn::LayerFactory::registerLayer("Convolution", MakeConvolution);
    cv::dnn::LayerFactory::registerLayer("Softmax", MakeSoftmax);
    cv::dnn::LayerFactory::registerLayer("InnerProduct", MakeInnerProduct);
    cv::dnn::LayerFactory::registerLayer("Deconvolution", MakeDeconvolution);
    CV_DNN_REGISTER_LAYER_CLASS(HardSwish, FastHardSwish);
  });
}

} // namespace ocrdesk
