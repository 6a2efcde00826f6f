#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "service/engines/ppocr/ppocr_layers.h"

namespace ocrdesk {
namespace {

float ReferenceHardSwish(float x) {
  return x * std::min(std::max(x + 3.0f, 0.0f), 6.0f) / 6.0f;
}

TEST(PpOcrHardSwish, IsZeroBelowMinusThreeTheValueAboveThreeAndAParabolaBetween) {
  const struct {
    float x, expected;
  } cases[] = {{-100.0f, 0.0f}, {-3.0f, 0.0f}, {-1.5f, -0.375f}, {0.0f, 0.0f},
               {1.0f, 2.0f / 3.0f}, {3.0f, 3.0f}, {4.5f, 4.5f}, {1e6f, 1e6f}};
  for (const auto& c : cases) {
    float out = -1;
    HardSwish(&c.x, &out, 1);
    EXPECT_FLOAT_EQ(out, c.expected) << c.x;
  }
}

TEST(PpOcrHardSwish, EveryValueOfARunIncludingItsTailAndInPlace) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{37}, std::size_t{1000}}) {
    std::vector<float> in(n), out(n);
    cv::randu(in, -6.0f, 6.0f);
    HardSwish(in.data(), out.data(), n);
    std::vector<float> inPlace = in;
    HardSwish(inPlace.data(), inPlace.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(out[i], ReferenceHardSwish(in[i]), 1e-6) << n << " values, at " << i;
      EXPECT_EQ(inPlace[i], out[i]) << n << " values, at " << i;
    }
  }
}

// A convolution and a hard-swish after it, as the networks have them.
struct ConvolutionCase {
  const char* what;
  int channels, kernel, group, height, width, pad;
};

cv::dnn::LayerParams ConvolutionParams(const ConvolutionCase& c) {
  cv::dnn::LayerParams params;
  params.name = "conv";
  params.type = "Convolution";
  const int kernel[] = {c.kernel, c.kernel}, one[] = {1, 1}, pad[] = {c.pad, c.pad, c.pad, c.pad};
  params.set("kernel_size", cv::dnn::DictValue::arrayInt(kernel, 2));
  params.set("stride", cv::dnn::DictValue::arrayInt(one, 2));
  params.set("dilation", cv::dnn::DictValue::arrayInt(one, 2));
  params.set("pad", cv::dnn::DictValue::arrayInt(pad, 4));
  params.set("group", c.group);
  params.set("num_output", c.channels);
  params.set("bias_term", true);
  const int weightShape[] = {c.channels, c.channels / c.group, c.kernel, c.kernel};
  cv::Mat weights(4, weightShape, CV_32F), bias(1, c.channels, CV_32F);
  cv::randu(weights, -1.0f, 1.0f);
  cv::randu(bias, -1.0f, 1.0f);
  params.blobs = {weights, bias};
  return params;
}

struct NetRun {
  cv::Mat out;
  bool activationRanAlone = false; // the hard-swish layer took time of its own
};

NetRun RunNet(const cv::dnn::LayerParams& conv, const cv::Mat& input, bool withActivation, bool fusion) {
  cv::dnn::Net net;
  cv::dnn::LayerParams copy = conv;
  net.addLayerToPrev(copy.name, copy.type, copy);
  if (withActivation) {
    cv::dnn::LayerParams activation;
    net.addLayerToPrev("hswish", "HardSwish", activation);
  }
  net.enableFusion(fusion);
  net.setInput(input);
  NetRun run{net.forward().clone()};
  if (withActivation) {
    std::vector<double> ticks;
    net.getPerfProfile(ticks);
    run.activationRanAlone = ticks.at(static_cast<std::size_t>(net.getLayerId("hswish") - 1)) > 0;
  }
  return run;
}

TEST(PpOcrHardSwish, GivesTheSameAloneAndInsideTheConvolutionBeforeIt) {
  UsePpOcrLayers();
  const ConvolutionCase cases[] = {
      {"1 x 1", 16, 1, 1, 6, 37, 0},
      {"3 x 3 depthwise", 8, 3, 8, 6, 37, 1},
      {"5 x 5 depthwise (our own)", 8, 5, 8, 6, 37, 2},
  };
  for (const ConvolutionCase& c : cases) {
    const cv::dnn::LayerParams conv = ConvolutionParams(c);
    const int shape[] = {1, c.channels, c.height, c.width};
    cv::Mat input(4, shape, CV_32F);
    cv::randu(input, -2.0f, 2.0f);
    cv::Mat expected = RunNet(conv, input, false, true).out;
    std::transform(expected.begin<float>(), expected.end<float>(), expected.begin<float>(), ReferenceHardSwish);
    const NetRun fused = RunNet(conv, input, true, true), alone = RunNet(conv, input, true, false);
    EXPECT_FALSE(fused.activationRanAlone) << c.what;
    EXPECT_TRUE(alone.activationRanAlone) << c.what;
    EXPECT_LT(cv::norm(fused.out, expected, cv::NORM_INF), 1e-5) << c.what;
    EXPECT_LT(cv::norm(alone.out, expected, cv::NORM_INF), 1e-5) << c.what;
  }
}

} // namespace
} // namespace ocrdesk
