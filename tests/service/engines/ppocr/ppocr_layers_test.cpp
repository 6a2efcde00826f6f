/*
 * Compares the layers that UsePpOcrLayers puts in place with OpenCV's own or with plain
 * arithmetic, on random weights and inputs. Each Run function builds a small network, runs it and
 * returns a copy of the output; those with an `ours` pointer also report whether the layer made
 * was a replacement. OpenCV's layers stay reachable because the tests register them under a second
 * type name. The layer factory and the choice of ProductBlocks are shared by the whole process, so
 * the tests take their extra names out and go back to the widest blocks when they finish.
 */
#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "service/engines/ppocr/ppocr_layers.h"
#include "service/engines/ppocr/ppocr_pointwise.h"

namespace ocrdesk {
namespace {

// The formula worked one value at a time, as the yardstick for the fast version: -1.5 gives -1.5 *
// 1.5 / 6 = -0.375, and from 3 upwards the clamp at 6 cancels the division.
float ReferenceHardSwish(float x) {
  return x * std::min(std::max(x + 3.0f, 0.0f), 6.0f) / 6.0f;
}

TEST(PpOcrHardSwish, IsZeroBelowMinusThreeTheValueAboveThreeAndAParabolaBetween) {
  const struct {
    float x, expected;
  } cases[] = {{-100.0f, 0.0f}, {-3.0f, 0.0f}, {-1.5f, -0.375f}, {0.0f, 0.0f},
               {1.0f, 2.0f / 3.0f}, {3.0f, 3.0f}, {4.5f, 4.5f}, {1e6f, 1e6f}};
  for (const auto& c : cases) {
    // Starts at a value that no case expects, so that an output never written cannot pass for a
    // zero.
    float out = -1;
    HardSwish(&c.x, &out, 1);
    EXPECT_FLOAT_EQ(out, c.expected) << c.x;
  }
}

TEST(PpOcrHardSwish, EveryValueOfARunIncludingItsTailAndInPlace) {
  // The short lengths may not fill one vector; 37 leaves 5 values over after blocks of 8 or 16,
  // and 1 after blocks of 4.
  for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{37}, std::size_t{1000}}) {
    std::vector<float> in(n), out(n);
    cv::randu(in, -6.0f, 6.0f);
    HardSwish(in.data(), out.data(), n);
    std::vector<float> inPlace = in;
    HardSwish(inPlace.data(), inPlace.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(out[i], ReferenceHardSwish(in[i]), 1e-6) << n << " values, at " << i;
      // Compared exactly, unlike the line above: writing over the input must not change a single
      // bit of the result.
      EXPECT_EQ(inPlace[i], out[i]) << n << " values, at " << i;
    }
  }
}

// A convolution and a hard-swish after it, as the networks have them.
struct ConvolutionCase {
  const char* what;
  // `channels` is both the input and the output count, `kernel` is the side of a square, and `pad`
  // is applied to all four sides.
  int channels, kernel, group, height, width, pad;
};

// Draws new random weights at each call, so two networks to be compared must share one result of
// it.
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
  // Each output sees only the channels of its own group: 8 channels in 8 groups with a 3 x 3
  // kernel give weights of 8 x 1 x 3 x 3.
  const int weightShape[] = {c.channels, c.channels / c.group, c.kernel, c.kernel};
  cv::Mat weights(4, weightShape, CV_32F), bias(1, c.channels, CV_32F);
  cv::randu(weights, -1.0f, 1.0f);
  cv::randu(bias, -1.0f, 1.0f);
  params.blobs = {weights, bias};
  return params;
}

// OpenCV sets a network up again, fusing its layers anew, for every new input size: a network is
// run on a wider input first, so that what it gives is what it gives the second time.
// (`axis` is the one made wider, the last unless given.)
void ForwardWider(cv::dnn::Net& net, const cv::Mat& input, int axis = -1) {
  std::vector<int> shape(input.size.p, input.size.p + input.dims);
  // A 1 x 16 x 6 x 37 input becomes 1 x 16 x 6 x 42. The axis must be one that the layer's weights
  // do not fix, or the wider input would not fit them.
  shape.at(static_cast<std::size_t>(axis < 0 ? input.dims - 1 : axis)) += 5;
  net.setInput(cv::Mat(static_cast<int>(shape.size()), shape.data(), CV_32F, cv::Scalar(0.5)));
  net.forward();
}

struct NetRun {
  cv::Mat out;
  // The hard-swish and the scale after it took time of their own.
  bool activationRanAlone = false, scaleRanAlone = false;
};

// Used both for the Power layer and for the expected values, where x becomes 0.5x + 0.25.
constexpr float kScale = 0.5f, kShift = 0.25f;

// The convolution alone, or with a hard-swish and a scale and shift after it, as the recognition
// network has them.
NetRun RunNet(const cv::dnn::LayerParams& conv, const cv::Mat& input, bool withActivation, bool fusion) {
  cv::dnn::Net net;
  // addLayerToPrev takes its parameters by non-const reference, so the caller's const set is
  // copied first.
  cv::dnn::LayerParams copy = conv;
  net.addLayerToPrev(copy.name, copy.type, copy);
  if (withActivation) {
    cv::dnn::LayerParams activation, scale;
    net.addLayerToPrev("hswish", "HardSwish", activation);
    scale.set("power", 1.0f);
    scale.set("scale", kScale);
    scale.set("shift", kShift);
    net.addLayerToPrev("scale", "Power", scale);
  }
  // Has to be set before the first forward, which is when the layers are fused.
  net.enableFusion(fusion);
  ForwardWider(net, input);
  net.setInput(input);
  // Cloned so that the result has data of its own, apart from the network's buffers.
  NetRun run{net.forward().clone()};
  if (withActivation) {
    std::vector<double> ticks;
    net.getPerfProfile(ticks);
    // The profile leaves out the input layer, whose id is 0, so a layer's time stands at its id
    // less one: the hard-swish has id 2 and is read at index 1. A layer fused into another is
    // skipped and its time stays 0.
    run.activationRanAlone = ticks.at(static_cast<std::size_t>(net.getLayerId("hswish") - 1)) > 0;
    run.scaleRanAlone = ticks.at(static_cast<std::size_t>(net.getLayerId("scale") - 1)) > 0;
  }
  return run;
}

TEST(PpOcrHardSwish, GivesTheSameAloneAndInsideTheConvolutionBeforeIt) {
  UsePpOcrLayers();
  const struct {
    ConvolutionCase shape;
    bool ours; // takes the scale after the hard-swish too (OpenCV's own takes one activation)
  } cases[] = {
      {{"1 x 1 (our own)", 16, 1, 1, 6, 37, 0}, true},
      {{"3 x 3 depthwise (OpenCV's)", 8, 3, 8, 6, 37, 1}, false},
      {{"5 x 5 depthwise (our own)", 8, 5, 8, 6, 37, 2}, true},
  };
  for (const auto& [c, ours] : cases) {
    const cv::dnn::LayerParams conv = ConvolutionParams(c);
    const int shape[] = {1, c.channels, c.height, c.width};
    cv::Mat input(4, shape, CV_32F);
    cv::randu(input, -2.0f, 2.0f);
    // The expected values start from the convolution run without anything after it, and the
    // reference formula is then applied to each. An error in the fused path therefore cannot hide
    // in both sides.
    cv::Mat expected = RunNet(conv, input, false, true).out;
    std::transform(expected.begin<float>(), expected.end<float>(), expected.begin<float>(),
                   [](float x) { return ReferenceHardSwish(x) * kScale + kShift; });
    // Both runs share the weights and the input and differ only in fusion, so the two outputs must
    // agree with the same expected values.
    const NetRun fused = RunNet(conv, input, true, true), alone = RunNet(conv, input, true, false);
    EXPECT_FALSE(fused.activationRanAlone) << c.what;
    // For the 3 x 3 row the hard-swish is folded in but the scale still runs by itself, so
    // scaleRanAlone must be true there and false in the other two.
    EXPECT_EQ(fused.scaleRanAlone, !ours) << c.what;
    EXPECT_TRUE(alone.activationRanAlone && alone.scaleRanAlone) << c.what;
    EXPECT_LT(cv::norm(fused.out, expected, cv::NORM_INF), 1e-5) << c.what;
    EXPECT_LT(cv::norm(alone.out, expected, cv::NORM_INF), 1e-5) << c.what;
  }
}

// Every kind of block the processor runs, so that one machine checks each (the tests use the
// widest again after them).
struct EachProductBlocks {
  std::vector<ProductBlocks> kinds;
  EachProductBlocks() {
    // Kinds the processor cannot run are left out, so a test passes over them without failing.
    for (ProductBlocks kind : {ProductBlocks::Avx512, ProductBlocks::Avx2, ProductBlocks::Plain})
      if (ProductBlocksRun(kind)) kinds.push_back(kind);
  }
};

const char* BlocksName(ProductBlocks kind) {
  return kind == ProductBlocks::Avx512 ? "AVX-512" : kind == ProductBlocks::Avx2 ? "AVX2" : "plain";
}

cv::dnn::LayerParams BatchNormParams(int channels) {
  cv::dnn::LayerParams params;
  cv::Mat mean(1, channels, CV_32F), variance(1, channels, CV_32F), scale(1, channels, CV_32F),
      shift(1, channels, CV_32F);
  // The four blobs go in as mean, variance, scale and shift, the order the layer reads them in.
  // Variance is drawn from 0.5 up, because the layer divides by its square root and a value near
  // zero would magnify rounding differences past the tolerance.
  cv::randu(mean, -1.0f, 1.0f);
  cv::randu(variance, 0.5f, 2.0f);
  cv::randu(scale, 0.5f, 2.0f);
  cv::randu(shift, -1.0f, 1.0f);
  params.blobs = {mean, variance, scale, shift};
  params.set("has_weight", true);
  params.set("has_bias", true);
  params.set("eps", 1e-5f);
  return params;
}

// Creates OpenCV's class directly and not through the factory, where the name "Convolution" leads
// to the replacement once UsePpOcrLayers has run.
cv::Ptr<cv::dnn::Layer> OpenCvConvolution(cv::dnn::LayerParams& params) {
  return cv::dnn::ConvolutionLayer::create(params);
}

// The convolution (ours under "Convolution", OpenCV's under "OpenCvConvolution"), optionally with a
// batch normalisation and a hard-swish after it, which OpenCV folds into it or hands to it.
cv::Mat RunPointwise(const std::string& type, const cv::dnn::LayerParams& conv, const cv::dnn::LayerParams* after,
                     const cv::Mat& input, bool* ours) {
  cv::dnn::Net net;
  // `after` holds the batch normalisation's parameters and also decides whether the two extra
  // layers are added; null gives the bare convolution.
  cv::dnn::LayerParams copy = conv, norm = after != nullptr ? *after : cv::dnn::LayerParams(), activation;
  net.addLayerToPrev("conv", type, copy);
  if (after) {
    net.addLayerToPrev("norm", "BatchNorm", norm);
    net.addLayerToPrev("hswish", "HardSwish", activation);
  }
  ForwardWider(net, input);
  net.setInput(input);
  cv::Mat out = net.forward().clone();
  // The cast gives null for a layer that is not of OpenCV's convolution class, which is how a
  // replacement is told apart. Without this check the test could compare OpenCV with itself.
  if (ours != nullptr) *ours = dynamic_cast<cv::dnn::ConvolutionLayer*>(net.getLayer("conv").get()) == nullptr;
  return out;
}

TEST(PpOcrDirectPointwise, GivesOpenCvsOwnConvolutionsResult) {
  UsePpOcrLayers();
  cv::dnn::LayerFactory::registerLayer("OpenCvConvolution", OpenCvConvolution);
  // Positions are height times width: 2 x 48 makes 96, while 3 x 37 makes 111, an odd number that
  // leaves a remainder in blocks of any even width.
  const struct {
    const char* what;
    int batch, outputs, channels, height, width;
    bool bias, after;
  } cases[] = {
      {"positions a multiple of the block", 1, 8, 16, 2, 48, true, false},
      {"a part block at the end", 1, 12, 10, 3, 37, true, false},
      {"fewer positions than a block", 1, 4, 7, 1, 5, false, false},
      {"one position (squeeze and excite)", 1, 16, 24, 1, 1, true, false},
      {"two pictures", 2, 8, 5, 4, 13, true, false},
      {"batch normalisation and hard-swish folded in", 1, 20, 12, 6, 29, true, true},
      {"without a bias of its own", 1, 8, 12, 2, 31, false, true},
  };
  for (const auto& c : cases) {
    const ConvolutionCase shape{c.what, c.outputs, 1, 1, c.height, c.width, 0};
    cv::dnn::LayerParams conv = ConvolutionParams(shape);
    const int weightShape[] = {c.outputs, c.channels, 1, 1};
    // ConvolutionParams knows one channel count and made square weights. They are replaced here so
    // that inputs and outputs can differ, as in 12 outputs from 10 channels: 12 x 10 x 1 x 1.
    cv::Mat weights(4, weightShape, CV_32F);
    cv::randu(weights, -1.0f, 1.0f);
    conv.blobs[0] = weights;
    // The bias is the last blob, so removing it leaves the weights alone; bias_term has to agree
    // with the blobs.
    if (!c.bias) conv.blobs.pop_back();
    conv.set("bias_term", c.bias);
    ASSERT_TRUE(DirectPointwiseFits(conv)) << c.what;
    const int inputShape[] = {c.batch, c.channels, c.height, c.width};
    cv::Mat input(4, inputShape, CV_32F);
    cv::randu(input, -2.0f, 2.0f);
    const cv::dnn::LayerParams norm = BatchNormParams(c.outputs);
    const cv::dnn::LayerParams* after = c.after ? &norm : nullptr;
    // Run once, as the reference for every kind of block in the loop below.
    const cv::Mat theirs = RunPointwise("OpenCvConvolution", conv, after, input, nullptr);
    // The loop's range binds to a member of the temporary, which keeps the whole temporary alive
    // until the loop ends.
    for (const ProductBlocks kind : EachProductBlocks().kinds) {
      // Chosen before the network is built, so that its set-up and its run both see the same kind.
      UseProductBlocks(kind);
      bool ours = false;
      const cv::Mat mine = RunPointwise("Convolution", conv, after, input, &ours);
      EXPECT_TRUE(ours) << c.what;
      ASSERT_EQ(mine.size, theirs.size) << c.what;
      EXPECT_LT(cv::norm(mine, theirs, cv::NORM_INF), 1e-4) << c.what << ", " << BlocksName(kind);
    }
  }
  // The choice outlives the test, so it is set back for those that follow.
  UseProductBlocks(ProductBlocks::Widest);
  cv::dnn::LayerFactory::unregisterLayer("OpenCvConvolution");
}

TEST(PpOcrDirectPointwise, LeavesOtherConvolutionsToOpenCv) {
  const ConvolutionCase usual{"usual", 8, 1, 1, 4, 30, 0};
  // The usual shape has to be accepted first. Each variant then changes one property of it, so a
  // refusal can only come from that property.
  ASSERT_TRUE(DirectPointwiseFits(ConvolutionParams(usual)));
  ConvolutionCase threeByThree = usual, grouped = usual, padded = usual, six = usual;
  threeByThree.kernel = 3;
  grouped.group = 2;
  padded.pad = 1;
  six.channels = 6;
  EXPECT_FALSE(DirectPointwiseFits(ConvolutionParams(threeByThree)));
  EXPECT_FALSE(DirectPointwiseFits(ConvolutionParams(grouped)));
  EXPECT_FALSE(DirectPointwiseFits(ConvolutionParams(padded)));
  EXPECT_FALSE(DirectPointwiseFits(ConvolutionParams(six))) << "outputs not a multiple of 4";
  cv::dnn::LayerParams strided = ConvolutionParams(usual);
  const int two[] = {2, 2};
  strided.set("stride", cv::dnn::DictValue::arrayInt(two, 2));
  EXPECT_FALSE(DirectPointwiseFits(strided));
}

// A fully connected layer (ours under "InnerProduct", OpenCV's under "OpenCvInnerProduct"),
// optionally with a scale and shift after it that OpenCV folds into it.
cv::Mat RunInnerProduct(const std::string& type, const cv::dnn::LayerParams& params, const cv::Mat& input,
                        bool scaled, bool* ours) {
  cv::dnn::Net net;
  cv::dnn::LayerParams copy = params, scale;
  net.addLayerToPrev("fc", type, copy);
  if (scaled) {
    scale.set("power", 1.0f);
    scale.set("scale", kScale);
    scale.set("shift", kShift);
    net.addLayerToPrev("scale", "Power", scale);
  }
  ForwardWider(net, input, input.dims - 2); // more steps: the last axis is the layer's inputs
  net.setInput(input);
  cv::Mat out = net.forward().clone();
  // As in RunPointwise, a failed cast to OpenCV's class marks the replacement.
  if (ours != nullptr) *ours = dynamic_cast<cv::dnn::InnerProductLayer*>(net.getLayer("fc").get()) == nullptr;
  return out;
}

cv::Ptr<cv::dnn::Layer> OpenCvInnerProduct(cv::dnn::LayerParams& params) {
  return cv::dnn::InnerProductLayer::create(params);
}

TEST(PpOcrDirectInnerProduct, GivesOpenCvsOwnResult) {
  UsePpOcrLayers();
  cv::dnn::LayerFactory::registerLayer("OpenCvInnerProduct", OpenCvInnerProduct);
  // The last number of a shape is the layer's inputs and those before it are steps: {1, 13, 10}
  // with 29 outputs is 13 steps of 10 values, multiplied by weights of 29 x 10.
  const struct {
    const char* what;
    std::vector<int> shape;
    int outputs;
    bool bias, scaled;
  } cases[] = {
      {"steps a multiple of the block, outputs of one", {1, 8, 12}, 48, false, false},
      {"a part block of steps and of outputs", {1, 13, 10}, 29, true, false},
      {"one output (a mean)", {1, 7, 12}, 1, false, false},
      {"more outputs than steps, a scale after it", {1, 5, 6}, 101, true, true},
      {"rows of a matrix", {9, 16}, 30, true, false},
  };
  for (const auto& c : cases) {
    cv::dnn::LayerParams params;
    const int channels = c.shape.back();
    cv::Mat weights(c.outputs, channels, CV_32F), bias(1, c.outputs, CV_32F);
    cv::randu(weights, -1.0f, 1.0f);
    cv::randu(bias, -1.0f, 1.0f);
    params.blobs = {weights};
    if (c.bias) params.blobs.push_back(bias);
    params.set("bias_term", c.bias);
    params.set("num_output", c.outputs);
    // Flattening begins at the last axis, so each step is multiplied separately. With axis 1, a
    // {1, 13, 10} input would count as one row of 130 values and not match weights for 10.
    params.set("axis", static_cast<int>(c.shape.size()) - 1);
    ASSERT_TRUE(DirectInnerProductFits(params)) << c.what;
    cv::Mat input(static_cast<int>(c.shape.size()), c.shape.data(), CV_32F);
    cv::randu(input, -2.0f, 2.0f);
    const cv::Mat theirs = RunInnerProduct("OpenCvInnerProduct", params, input, c.scaled, nullptr);
    for (const ProductBlocks kind : EachProductBlocks().kinds) {
      UseProductBlocks(kind);
      bool ours = false;
      const cv::Mat mine = RunInnerProduct("InnerProduct", params, input, c.scaled, &ours);
      EXPECT_TRUE(ours) << c.what;
      ASSERT_EQ(mine.size, theirs.size) << c.what;
      EXPECT_LT(cv::norm(mine, theirs, cv::NORM_INF), 1e-4) << c.what << ", " << BlocksName(kind);
    }
  }
  UseProductBlocks(ProductBlocks::Widest);
  // Another test registers the same name for itself, so it is given back here.
  cv::dnn::LayerFactory::unregisterLayer("OpenCvInnerProduct");
}

// The layer gets no weight blobs, so the second input takes their place as the right-hand matrix.
cv::Mat RunProduct(const std::string& type, const cv::Mat& a, const cv::Mat& b, bool* ours) {
  cv::dnn::Net net;
  net.setInputsNames({"a", "b"});
  cv::dnn::LayerParams params;
  params.set("axis", 1);
  params.set("bias_term", false);
  const int id = net.addLayer("product", type, params);
  // Both inputs are outputs of layer 0, numbered in the order of setInputsNames: 0 is "a" and 1 is
  // "b". Matrix products do not commute, so the order matters.
  net.connect(0, 0, id, 0);
  net.connect(0, 1, id, 1);
  net.setInput(a, "a");
  net.setInput(b, "b");
  cv::Mat out = net.forward().clone();
  if (ours != nullptr) *ours = dynamic_cast<cv::dnn::InnerProductLayer*>(net.getLayer("product").get()) == nullptr;
  return out;
}

TEST(PpOcrBatchedProduct, GivesOpenCvsOwnResultSliceBySlice) {
  UsePpOcrLayers();
  cv::dnn::LayerFactory::registerLayer("OpenCvInnerProduct", OpenCvInnerProduct);
  const struct {
    const char* what;
    // The last axis of `first` must equal the last but one of `second`: 13 x 5 by 5 x 29 gives 13
    // x 29, once for each of the 4 heads.
    std::vector<int> first, second;
  } cases[] = {
      {"queries by keys: 4 heads, part blocks both ways", {1, 4, 13, 5}, {1, 4, 5, 29}},
      {"weights by values: fewer columns than a block", {1, 2, 24, 24}, {1, 2, 24, 7}},
      {"one matrix by another", {6, 9}, {9, 30}},
  };
  for (const auto& c : cases) {
    cv::Mat a(static_cast<int>(c.first.size()), c.first.data(), CV_32F);
    cv::Mat b(static_cast<int>(c.second.size()), c.second.data(), CV_32F);
    cv::randu(a, -2.0f, 2.0f);
    cv::randu(b, -2.0f, 2.0f);
    const cv::Mat theirs = RunProduct("OpenCvInnerProduct", a, b, nullptr);
    for (const ProductBlocks kind : EachProductBlocks().kinds) {
      UseProductBlocks(kind);
      bool ours = false;
      const cv::Mat mine = RunProduct("InnerProduct", a, b, &ours);
      EXPECT_TRUE(ours) << c.what;
      ASSERT_EQ(mine.size, theirs.size) << c.what;
      EXPECT_LT(cv::norm(mine, theirs, cv::NORM_INF), 1e-4) << c.what << ", " << BlocksName(kind);
    }
  }
  UseProductBlocks(ProductBlocks::Widest);
  cv::dnn::LayerFactory::unregisterLayer("OpenCvInnerProduct");
}

TEST(PpOcrDirectInnerProduct, LeavesProductsOfTwoInputsToTheBatchedProduct) {
  // No blobs are set, and this is what marks a product of two inputs; the fit test has to refuse
  // it, as there are no weights to prepare.
  cv::dnn::LayerParams twoInputs;
  twoInputs.set("axis", 1);
  EXPECT_FALSE(DirectInnerProductFits(twoInputs));
}

cv::Mat RunSoftmax(const std::string& type, const cv::Mat& input, int axis, bool* ours) {
  cv::dnn::Net net;
  cv::dnn::LayerParams params;
  params.set("axis", axis);
  net.addLayerToPrev("softmax", type, params);
  // The last axis is the one widened, even where the softmax runs over it: {1, 2} is first run as
  // {1, 7}. The layer must therefore take its sizes anew for the second run.
  ForwardWider(net, input);
  net.setInput(input);
  cv::Mat out = net.forward().clone();
  if (ours != nullptr) *ours = dynamic_cast<cv::dnn::SoftmaxLayer*>(net.getLayer("softmax").get()) == nullptr;
  return out;
}

cv::Ptr<cv::dnn::Layer> OpenCvSoftmax(cv::dnn::LayerParams& params) {
  return cv::dnn::SoftmaxLayer::create(params);
}

TEST(PpOcrSoftmax, GivesOpenCvsOwnResultOverAnyAxis) {
  UsePpOcrLayers();
  cv::dnn::LayerFactory::registerLayer("OpenCvSoftmax", OpenCvSoftmax);
  const struct {
    const char* what;
    std::vector<int> shape;
    int axis;
    // Scores are drawn from -range to range. A float's exponential overflows a little above 88, so
    // the row with 500 passes only if the scores are brought down before they are raised.
    float range;
  } cases[] = {
      {"attention: 4 heads over 37 steps", {1, 4, 37, 37}, 3, 8.0f},
      {"closing: classes of each step", {1, 29, 101}, 2, 20.0f},
      {"direction: two classes", {1, 2}, 1, 5.0f},
      {"large scores do not overflow", {1, 3, 16}, 2, 500.0f},
      {"over an axis not the last (OpenCV's own)", {1, 4, 3, 5}, 1, 4.0f},
  };
  for (const auto& c : cases) {
    cv::Mat input(static_cast<int>(c.shape.size()), c.shape.data(), CV_32F);
    cv::randu(input, -c.range, c.range);
    bool made = false;
    const cv::Mat ours = RunSoftmax("Softmax", input, c.axis, &made);
    const cv::Mat theirs = RunSoftmax("OpenCvSoftmax", input, c.axis, nullptr);
    // Holds for the row over axis 1 too: the layer made is not of OpenCV's class even there, so
    // that row checks the result it passes on.
    EXPECT_TRUE(made) << c.what;
    ASSERT_EQ(ours.size, theirs.size) << c.what;
    EXPECT_LT(cv::norm(ours, theirs, cv::NORM_INF), 1e-6) << c.what;
  }
  cv::dnn::LayerFactory::unregisterLayer("OpenCvSoftmax");
}

} // namespace
} // namespace ocrdesk
