// The per-channel product layer against the arithmetic it stands for, and the products it leaves
// to OpenCV.
#include <gtest/gtest.h>

#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>

#include <algorithm>
#include <string>

#include "service/engines/ppocr/ppocr_channel_product.h"

namespace ocrdesk {
namespace {

cv::Mat RandomTensor(std::vector<int> shape, float low, float high) {
  cv::Mat tensor(static_cast<int>(shape.size()), shape.data(), CV_32F);
  cv::randu(tensor, low, high);
  return tensor;
}

std::string ShapeText(const cv::Mat& m) {
  std::string text;
  for (int i = 0; i < m.dims; ++i) {
    if (i > 0) text += 'x';
    text += std::to_string(m.size[i]);
  }
  return text;
}

// A product of two network inputs, as the importer makes one for Mul.
cv::Mat Product(const cv::Mat& first, const cv::Mat& second) {
  cv::dnn::Net net;
  net.setInputsNames({"first", "second"});
  cv::dnn::LayerParams params;
  params.name = "product";
  params.set("operation", "prod");
  const int id = net.addLayer(params.name, "Eltwise", params);
  net.connect(0, 0, id, 0);
  net.connect(0, 1, id, 1);
  net.setInput(first, "first");
  net.setInput(second, "second");
  return net.forward().clone();
}

TEST(PpOcrChannelProduct, ScalesEachPlaneByItsWeight) {
  UseChannelScaleProduct();
  struct Case {
    std::vector<int> tensor;
    bool weightsFirst;
  } cases[] = {
      {{1, 4, 6, 9}, false},
      {{1, 4, 6, 9}, true},     // the weights may come first
      {{2, 3, 5, 200}, false},  // two pictures, each with weights of its own
      {{1, 96, 40, 70}, false}, // more planes than one task takes
  };
  for (const Case& c : cases) {
    const cv::Mat tensor = RandomTensor(c.tensor, -2.0f, 2.0f);
    const cv::Mat weights = RandomTensor({c.tensor[0], c.tensor[1], 1, 1}, 0.0f, 2.0f);
    const cv::Mat out = c.weightsFirst ? Product(weights, tensor) : Product(tensor, weights);
    ASSERT_EQ(out.total(), tensor.total()) << ShapeText(tensor);
    const std::size_t plane = static_cast<std::size_t>(c.tensor[2]) * c.tensor[3];
    double worst = 0;
    for (std::size_t i = 0; i < tensor.total(); ++i)
      worst = std::max(worst, static_cast<double>(std::abs(out.ptr<float>()[i] -
                                                           tensor.ptr<float>()[i] * weights.ptr<float>()[i / plane])));
    EXPECT_LT(worst, 1e-6) << ShapeText(tensor) << (c.weightsFirst ? " weights first" : "");
  }
}

TEST(PpOcrChannelProduct, ProductsOfEqualShapesAreOpenCvs) {
  UseChannelScaleProduct();
  const cv::Mat a = RandomTensor({1, 3, 4, 5}, -2.0f, 2.0f), b = RandomTensor({1, 3, 4, 5}, -2.0f, 2.0f);
  cv::Mat expected;
  cv::multiply(a, b, expected);
  EXPECT_LT(cv::norm(Product(a, b), expected, cv::NORM_INF), 1e-6);
}

TEST(PpOcrChannelProduct, TellsTheTensorFromItsWeights) {
  using Shape = cv::dnn::MatShape;
  struct Case {
    Shape first, second;
    int expected;
  } cases[] = {
      {{1, 8, 4, 4}, {1, 8, 1, 1}, 0},
      {{1, 8, 1, 1}, {1, 8, 4, 4}, 1},
      {{2, 8, 4, 4}, {2, 8, 1, 1}, 0},
      {{1, 8, 4, 4}, {1, 8, 4, 4}, -1}, // equal shapes: a plain product
      {{1, 8, 4, 4}, {1, 4, 1, 1}, -1}, // weights for other channels
      {{2, 8, 4, 4}, {1, 8, 1, 1}, -1}, // one set of weights for two pictures: left to OpenCV
      {{1, 8, 1, 1}, {1, 8, 1, 1}, -1}, // nothing to tell apart
      {{1, 8, 16}, {1, 8, 1}, -1},      // not pictures
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChannelScaleTensor(c.first, c.second), c.expected)
        << cv::format("%d:%d", static_cast<int>(c.first.size()), c.first[1]);
}

} // namespace
} // namespace ocrdesk
