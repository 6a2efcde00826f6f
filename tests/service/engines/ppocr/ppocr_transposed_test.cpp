// The direct 2 x 2, stride 2 transposed convolution against OpenCV's own, and the ones it leaves to
// OpenCV.
#include <gtest/gtest.h>

#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>

#include <string>

#include "service/engines/ppocr/ppocr_layers.h"
#include "service/engines/ppocr/ppocr_transposed.h"

namespace ocrdesk {
namespace {

// As the ONNX importer describes a ConvTranspose node.
cv::dnn::LayerParams TransposedParams(int inputs, int outputs, bool bias, int kernel = 2, int stride = 2) {
  cv::dnn::LayerParams params;
  params.name = "up";
  params.type = "Deconvolution";
  // Four pad values cover both ends of both axes, where the other settings take one value per
  // axis.
  const int kernelSize[] = {kernel, kernel}, strides[] = {stride, stride}, dilation[] = {1, 1}, pad[] = {0, 0, 0, 0};
  params.set("kernel_size", cv::dnn::DictValue::arrayInt(kernelSize, 2));
  params.set("stride", cv::dnn::DictValue::arrayInt(strides, 2));
  params.set("dilation", cv::dnn::DictValue::arrayInt(dilation, 2));
  params.set("pad", cv::dnn::DictValue::arrayInt(pad, 4));
  params.set("group", 1);
  params.set("num_output", outputs);
  params.set("bias_term", bias);
  // Inputs come before outputs, as ONNX stores ConvTranspose weights: 24 to 1 gives a 24 x 1 x 2 x
  // 2 blob. Swapping them would go unnoticed in the 24 to 24 case.
  const int shape[] = {inputs, outputs, kernel, kernel};
  cv::Mat weights(4, shape, CV_32F);
  cv::randu(weights, -1.0f, 1.0f);
  params.blobs.push_back(weights);
  if (bias) {
    cv::Mat b(1, outputs, CV_32F);
    cv::randu(b, -1.0f, 1.0f);
    params.blobs.push_back(b);
  }
  return params;
}

// Builds a net of a single layer and runs it. The type argument, not params.type, picks the
// implementation from the layer factory, so the same parameters can go through both.
cv::Mat RunOne(const std::string& type, cv::dnn::LayerParams params, const cv::Mat& input) {
  cv::dnn::Net net;
  net.addLayerToPrev(params.name, type, params);
  net.enableFusion(false);
  net.setInput(input);
  return net.forward().clone();
}

// Creates OpenCV's class directly instead of looking it up in the factory, so whatever is
// registered under "Deconvolution" has no say in the reference result.
cv::Ptr<cv::dnn::Layer> OpenCvDeconvolution(cv::dnn::LayerParams& params) {
  return cv::dnn::DeconvolutionLayer::create(params);
}

TEST(PpOcrDirectTransposed, GivesOpenCvsOwnTransposedConvolutionsResult) {
  UsePpOcrLayers();
  cv::dnn::LayerFactory::registerLayer("OpenCvDeconvolution", OpenCvDeconvolution);
  const struct {
    int batch, inputs, outputs, height, width;
    bool bias;
  } cases[] = {
      {1, 24, 24, 9, 30, true},    // the network's first: as many out as in
      {1, 24, 1, 8, 16, true},     // its last: one map out
      {2, 3, 5, 4, 7, false},      // two pictures, odd sizes, no bias
      {1, 4, 2, 200, 40, true},    // several bands of rows, the last one short
      {1, 2, 3, 1, 1, true},       // one position
  };
  for (const auto& c : cases) {
    const int shape[] = {c.batch, c.inputs, c.height, c.width};
    cv::Mat input(4, shape, CV_32F);
    cv::randu(input, -1.0f, 1.0f);
    // Made once per case because the weights are random: both runs must get the same ones for
    // their results to be comparable.
    const cv::dnn::LayerParams params = TransposedParams(c.inputs, c.outputs, c.bias);
    // Without this, a case the direct layer does not take could end up comparing OpenCV with
    // itself.
    ASSERT_TRUE(DirectTransposedFits(params));
    const cv::Mat ours = RunOne("Deconvolution", params, input);
    const cv::Mat theirs = RunOne("OpenCvDeconvolution", params, input);
    const std::string what = std::to_string(c.inputs) + " to " + std::to_string(c.outputs) + " at " +
                             std::to_string(c.width) + "x" + std::to_string(c.height);
    // Stops here on a mismatch, since cv::norm throws on arrays of different sizes.
    ASSERT_EQ(ours.size, theirs.size) << what;
    // The largest difference at a single value. Float sums taken in another order round
    // differently, so equality would be too strict.
    EXPECT_LT(cv::norm(ours, theirs, cv::NORM_INF), 1e-4) << what;
  }
  cv::dnn::LayerFactory::unregisterLayer("OpenCvDeconvolution");
}

TEST(PpOcrDirectTransposed, LeavesOtherTransposedConvolutionsToOpenCv) {
  EXPECT_FALSE(DirectTransposedFits(TransposedParams(4, 4, true, 3, 2))); // windows overlap
  // Stride 1 makes 2 x 2 windows overlap too: a width of 4 gives (4 - 1) * 1 + 2 = 5, not 8.
  EXPECT_FALSE(DirectTransposedFits(TransposedParams(4, 4, true, 2, 1)));
  cv::dnn::LayerParams grouped = TransposedParams(4, 4, true);
  grouped.set("group", 2);
  EXPECT_FALSE(DirectTransposedFits(grouped));
  cv::dnn::LayerParams padded = TransposedParams(4, 4, true);
  const int pad[] = {1, 1, 1, 1};
  padded.set("pad", cv::dnn::DictValue::arrayInt(pad, 4));
  EXPECT_FALSE(DirectTransposedFits(padded));
  cv::dnn::LayerParams widened = TransposedParams(4, 4, true);
  // The extra row and column make the output 2H + 1 by 2W + 1, so it is no longer made of whole 2
  // x 2 blocks.
  const int adj[] = {1, 1};
  widened.set("adj", cv::dnn::DictValue::arrayInt(adj, 2));
  EXPECT_FALSE(DirectTransposedFits(widened));
}

} // namespace
} // namespace ocrdesk
