#include "service/engines/ppocr/ppocr_pointwise.h"

#include "service/engines/ppocr/ppocr_layers.h"

#include <immintrin.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn/all_layers.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace ocrdesk {

namespace {

constexpr int kRows = 4;  // output channels a block holds
constexpr int kCols = 24; // positions a block holds: three vectors of eight

// The block's sums: `weights` are the block's rows packed channel by channel ([channels][kRows]),
// `in` the input planes from the block's first position on, `pitch` apart. The twelve sums are
// named one by one: GCC keeps an array of them in memory, storing each at every step.
__attribute__((target("avx2,fma"))) void BlockAvx2(const float* __restrict weights, const float* __restrict in,
                                                    std::size_t pitch, int channels, const float* bias,
                                                    float* __restrict out, std::size_t outPitch) {
  __m256 s00 = _mm256_set1_ps(bias[0]), s01 = s00, s02 = s00;
  __m256 s10 = _mm256_set1_ps(bias[1]), s11 = s10, s12 = s10;
  __m256 s20 = _mm256_set1_ps(bias[2]), s21 = s20, s22 = s20;
  __m256 s30 = _mm256_set1_ps(bias[3]), s31 = s30, s32 = s30;
  for (int c = 0; c < channels; ++c, in += pitch, weights += kRows) {
    const __m256 b0 = _mm256_loadu_ps(in), b1 = _mm256_loadu_ps(in + 8), b2 = _mm256_loadu_ps(in + 16);
    __m256 a = _mm256_broadcast_ss(weights);
    s00 = _mm256_fmadd_ps(a, b0, s00), s01 = _mm256_fmadd_ps(a, b1, s01), s02 = _mm256_fmadd_ps(a, b2, s02);
    a = _mm256_broadcast_ss(weights + 1);
    s10 = _mm256_fmadd_ps(a, b0, s10), s11 = _mm256_fmadd_ps(a, b1, s11), s12 = _mm256_fmadd_ps(a, b2, s12);
    a = _mm256_broadcast_ss(weights + 2);
    s20 = _mm256_fmadd_ps(a, b0, s20), s21 = _mm256_fmadd_ps(a, b1, s21), s22 = _mm256_fmadd_ps(a, b2, s22);
    a = _mm256_broadcast_ss(weights + 3);
    s30 = _mm256_fmadd_ps(a, b0, s30), s31 = _mm256_fmadd_ps(a, b1, s31), s32 = _mm256_fmadd_ps(a, b2, s32);
  }
  const __m256 rows[kRows][3] = {{s00, s01, s02}, {s10, s11, s12}, {s20, s21, s22}, {s30, s31, s32}};
  for (int r = 0; r < kRows; ++r, out += outPitch) {
    _mm256_storeu_ps(out, rows[r][0]);
    _mm256_storeu_ps(out + 8, rows[r][1]);
    _mm256_storeu_ps(out + 16, rows[r][2]);
  }
}

// The same for blocks twice as wide (kWideCols positions, three vectors of sixteen), where the
// processor has AVX-512: a third fewer instructions for each product.
constexpr int kWideCols = 48;

__attribute__((target("avx512f,fma"))) void WideBlockAvx512(const float* __restrict weights,
                                                            const float* __restrict in, std::size_t pitch,
                                                            int channels, const float* bias, float* __restrict out,
                                                            std::size_t outPitch) {
  __m512 s00 = _mm512_set1_ps(bias[0]), s01 = s00, s02 = s00;
  __m512 s10 = _mm512_set1_ps(bias[1]), s11 = s10, s12 = s10;
  __m512 s20 = _mm512_set1_ps(bias[2]), s21 = s20, s22 = s20;
  __m512 s30 = _mm512_set1_ps(bias[3]), s31 = s30, s32 = s30;
  for (int c = 0; c < channels; ++c, in += pitch, weights += kRows) {
    const __m512 b0 = _mm512_loadu_ps(in), b1 = _mm512_loadu_ps(in + 16), b2 = _mm512_loadu_ps(in + 32);
    __m512 a = _mm512_set1_ps(weights[0]);
    s00 = _mm512_fmadd_ps(a, b0, s00), s01 = _mm512_fmadd_ps(a, b1, s01), s02 = _mm512_fmadd_ps(a, b2, s02);
    a = _mm512_set1_ps(weights[1]);
    s10 = _mm512_fmadd_ps(a, b0, s10), s11 = _mm512_fmadd_ps(a, b1, s11), s12 = _mm512_fmadd_ps(a, b2, s12);
    a = _mm512_set1_ps(weights[2]);
    s20 = _mm512_fmadd_ps(a, b0, s20), s21 = _mm512_fmadd_ps(a, b1, s21), s22 = _mm512_fmadd_ps(a, b2, s22);
    a = _mm512_set1_ps(weights[3]);
    s30 = _mm512_fmadd_ps(a, b0, s30), s31 = _mm512_fmadd_ps(a, b1, s31), s32 = _mm512_fmadd_ps(a, b2, s32);
  }
  const __m512 rows[kRows][3] = {{s00, s01, s02}, {s10, s11, s12}, {s20, s21, s22}, {s30, s31, s32}};
  for (int r = 0; r < kRows; ++r, out += outPitch) {
    _mm512_storeu_ps(out, rows[r][0]);
    _mm512_storeu_ps(out + 16, rows[r][1]);
    _mm512_storeu_ps(out + 32, rows[r][2]);
  }
}

void BlockPlain(const float* __restrict weights, const float* __restrict in, std::size_t pitch, int channels,
                const float* bias, float* __restrict out, std::size_t outPitch) {
  float sum[kRows][kCols];
  for (int r = 0; r < kRows; ++r)
    std::fill(sum[r], sum[r] + kCols, bias[r]);
  for (int c = 0; c < channels; ++c, in += pitch, weights += kRows)
    for (int r = 0; r < kRows; ++r)
      for (int x = 0; x < kCols; ++x)
        sum[r][x] += weights[r] * in[x];
  for (int r = 0; r < kRows; ++r, out += outPitch)
    std::copy(sum[r], sum[r] + kCols, out);
}

using BlockFunction = void (*)(const float*, const float*, std::size_t, int, const float*, float*, std::size_t);

// The blocks layers made from now on use.
struct Blocks {
  BlockFunction function;
  int columns;
};

std::atomic<ProductBlocks> blocksInUse{ProductBlocks::Widest};

Blocks ChosenBlocks() {
  ProductBlocks kind = blocksInUse.load();
  if (kind == ProductBlocks::Widest)
    kind = ProductBlocksRun(ProductBlocks::Avx512) ? ProductBlocks::Avx512
           : ProductBlocksRun(ProductBlocks::Avx2) ? ProductBlocks::Avx2
                                                   : ProductBlocks::Plain;
  if (kind == ProductBlocks::Avx512) return {WideBlockAvx512, kWideCols};
  if (kind == ProductBlocks::Avx2) return {BlockAvx2, kCols};
  return {BlockPlain, kCols};
}

// A matrix's rows in blocks of kRows, each column by column (zeros past the last row), with a
// last column of ones when `ones` (to meet a panel's bias row).
std::vector<float> PackedRows(const float* in, int rows, int columns, bool ones) {
  const int blocks = (rows + kRows - 1) / kRows, width = columns + (ones ? 1 : 0);
  std::vector<float> packed(static_cast<std::size_t>(blocks) * width * kRows, 0.0f);
  for (int r = 0; r < rows; ++r) {
    float* block = &packed[static_cast<std::size_t>(r / kRows) * width * kRows + r % kRows];
    for (int c = 0; c < columns; ++c)
      block[c * kRows] = in[static_cast<std::size_t>(r) * columns + c];
    if (ones) block[columns * kRows] = 1.0f;
  }
  return packed;
}

// A matrix's columns in panels `width` wide ([panels][rows][width], zeros past the last column).
std::vector<float> PackedPanels(const float* in, int rows, int columns, int width) {
  const int panels = (columns + width - 1) / width;
  std::vector<float> packed(static_cast<std::size_t>(panels) * rows * width, 0.0f);
  for (int p = 0; p < panels; ++p) {
    const int count = std::min(width, columns - p * width);
    for (int r = 0; r < rows; ++r)
      std::memcpy(&packed[(static_cast<std::size_t>(p) * rows + r) * width],
                  in + static_cast<std::size_t>(r) * columns + p * width, static_cast<std::size_t>(count) * sizeof(float));
  }
  return packed;
}

// Columns `first` to first + the blocks' width (at most `columns`) of the product of packed rows (`depth`
// wide) and one panel, into `out` (`columns` wide), block by block.
void PanelProduct(const Blocks& blocks, const float* packedRows, int rows, int depth, const float* panel, int first,
                  int columns, float* out) {
  static const float kNoBias[kRows] = {};
  const int width = blocks.columns, count = std::min(width, columns - first);
  float sums[kRows * kWideCols];
  for (int r = 0; r < rows; r += kRows) {
    blocks.function(packedRows + static_cast<std::size_t>(r / kRows) * depth * kRows, panel, width, depth, kNoBias,
                    sums, width);
    for (int i = 0; i < std::min(kRows, rows - r); ++i)
      std::memcpy(out + static_cast<std::size_t>(r + i) * columns + first, sums + i * width,
                  static_cast<std::size_t>(count) * sizeof(float));
  }
}

// tryFuse of the layers below: a following batch normalisation or scale (one for every output or
// one for all) goes into the weights through fold(output, scale, shift), as in OpenCV's own layers.
// OpenCV sets a network up again for every new input size and offers the same layers again; they
// are in the weights already.
template <typename Fold>
bool FoldScaleShift(cv::dnn::Layer& top, std::vector<const cv::dnn::Layer*>& fused, int outputs, Fold fold) {
  if (std::find(fused.begin(), fused.end(), &top) != fused.end()) return true;
  cv::Mat scale, shift;
  top.getScaleShift(scale, shift);
  const auto fits = [&](const cv::Mat& m) {
    return m.empty() || (m.type() == CV_32F && (m.total() == 1 || static_cast<int>(m.total()) == outputs));
  };
  if ((scale.empty() && shift.empty()) || !fits(scale) || !fits(shift)) return false;
  const auto at = [](const cv::Mat& m, int k, float otherwise) {
    return m.empty() ? otherwise : m.ptr<float>()[m.total() == 1 ? 0 : k];
  };
  for (int k = 0; k < outputs; ++k)
    fold(k, at(scale, k, 1.0f), at(shift, k, 0.0f));
  fused.push_back(&top);
  return true;
}

class DirectPointwise : public cv::dnn::Layer {
public:
  // The weights are rearranged into a matrix of their own, which takes the place of the network's
  // copy in `params`, so that they are held once.
  explicit DirectPointwise(cv::dnn::LayerParams& params) {
    const cv::Mat& w = params.blobs.at(0);
    outputs_ = w.size[0];
    channels_ = w.size[1];
    bias_.assign(static_cast<std::size_t>(outputs_), 0.0f);
    if (params.blobs.size() > 1) std::copy_n(params.blobs[1].ptr<float>(), outputs_, bias_.begin());
    packed_ = Packed(w);
    params.blobs[0] = packed_;
    blocks_ = ChosenBlocks();
    setParamsFrom(params);
  }

  bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int, std::vector<cv::dnn::MatShape>& outputs,
                       std::vector<cv::dnn::MatShape>&) const override {
    cv::dnn::MatShape shape = inputs.at(0);
    shape[1] = outputs_;
    outputs.assign(1, shape);
    return false;
  }

  bool tryFuse(cv::Ptr<cv::dnn::Layer>& top) override {
    return FoldScaleShift(*top, fused_, outputs_, [this](int k, float s, float t) {
      for (int c = 0; c < channels_; ++c)
        packed_.ptr<float>()[PackedAt(k, c)] *= s;
      bias_[static_cast<std::size_t>(k)] = bias_[static_cast<std::size_t>(k)] * s + t;
    });
  }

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
    CV_Assert(in.type() == CV_32F && in.dims == 4 && in.size[1] == channels_ && in.isContinuous());
    const std::size_t positions = in.total(2);
    const int columns = blocks_.columns;
    const int blocks = static_cast<int>((positions + columns - 1) / columns);
    for (int n = 0; n < in.size[0]; ++n)
      cv::parallel_for_(
          cv::Range(0, blocks),
          [&](const cv::Range& range) { ForwardBlocks(in.ptr<float>(n), out.ptr<float>(n), positions, range); },
          std::max(1.0, blocks / 4.0));
  }

private:
  // The weights in blocks of kRows output channels, each channel by channel.
  std::size_t PackedAt(int k, int c) const {
    return (static_cast<std::size_t>(k / kRows) * channels_ + c) * kRows + k % kRows;
  }

  cv::Mat Packed(const cv::Mat& weights) const {
    cv::Mat packed(weights.dims, weights.size.p, CV_32F);
    for (int k = 0; k < outputs_; ++k)
      for (int c = 0; c < channels_; ++c)
        packed.ptr<float>()[PackedAt(k, c)] = weights.ptr<float>()[static_cast<std::size_t>(k) * channels_ + c];
    return packed;
  }

  // Each block's positions are copied out of the input planes into a panel of their own first
  // ([channels][kCols], zeros past the last position): read in place, the planes' rows lie a
  // plane's width apart and every step of the sums waited for the cache.
  void ForwardBlocks(const float* in, float* out, std::size_t positions, const cv::Range& range) const {
    const auto [block, columns] = blocks_;
    const std::size_t width = static_cast<std::size_t>(columns);
    std::vector<float> panel(static_cast<std::size_t>(channels_) * width), sums(kRows * width);
    for (int b = range.start; b < range.end; ++b) {
      const std::size_t start = static_cast<std::size_t>(b) * width;
      const std::size_t count = std::min(width, positions - start);
      for (int c = 0; c < channels_; ++c) {
        float* row = &panel[static_cast<std::size_t>(c) * width];
        std::memcpy(row, in + c * positions + start, count * sizeof(float));
        std::fill(row + count, row + width, 0.0f);
      }
      for (int k = 0; k < outputs_; k += kRows) {
        float* target = out + static_cast<std::size_t>(k) * positions + start;
        const float* weights = packed_.ptr<float>() + static_cast<std::size_t>(k) * channels_;
        const float* bias = &bias_[static_cast<std::size_t>(k)];
        if (count == width) {
          block(weights, panel.data(), width, channels_, bias, target, positions);
        } else {
          block(weights, panel.data(), width, channels_, bias, sums.data(), width);
          for (int r = 0; r < kRows; ++r)
            std::memcpy(target + r * positions, &sums[r * width], count * sizeof(float));
        }
        RunActivations(activations_, target, static_cast<int>(count), positions, k, k + kRows);
      }
    }
  }

  int outputs_ = 0, channels_ = 0;
  Blocks blocks_{};
  cv::Mat packed_;
  std::vector<float> bias_;
  std::vector<const cv::dnn::Layer*> fused_;
  Activations activations_;
};

// A fully connected layer, out[rows][N] = in[rows][C] x W[N][C]^T (+ bias), with the same blocks:
// here a block is 4 rows of the input by 48 or 24 of the outputs. The weights are kept
// transposed in panels of as many outputs ([C + 1][48], zeros past the last output), their last
// row the bias, which the input's rows meet as a last column of ones; so a following scale and
// shift (the networks' bias) is part of them too.
class DirectInnerProduct : public cv::dnn::Layer {
public:
  explicit DirectInnerProduct(cv::dnn::LayerParams& params)
      : axis_(params.get<int>("axis", 1)), outputs_(params.blobs.at(0).size[0]), channels_(params.blobs[0].size[1]),
        blocks_(ChosenBlocks()) {
    const cv::Mat& w = params.blobs[0];
    const int panels = (outputs_ + blocks_.columns - 1) / blocks_.columns;
    const int shape[] = {panels, channels_ + 1, blocks_.columns};
    panels_.create(3, shape, CV_32F);
    panels_ = 0.0f;
    for (int n = 0; n < outputs_; ++n) {
      for (int c = 0; c < channels_; ++c)
        *PanelAt(n, c) = w.ptr<float>(n)[c];
      *PanelAt(n, channels_) = params.blobs.size() > 1 ? params.blobs[1].ptr<float>()[n] : 0.0f;
    }
    params.blobs = {panels_};
    setParamsFrom(params);
  }

  bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int, std::vector<cv::dnn::MatShape>& outputs,
                       std::vector<cv::dnn::MatShape>&) const override {
    const cv::dnn::MatShape& in = inputs.at(0);
    CV_Assert(axis_ >= 1 && axis_ < static_cast<int>(in.size()));
    int inner = 1;
    for (std::size_t i = static_cast<std::size_t>(axis_); i < in.size(); ++i)
      inner *= in[i];
    CV_Assert(inner == channels_);
    cv::dnn::MatShape out(in.begin(), in.begin() + axis_);
    out.push_back(outputs_);
    outputs.assign(1, out);
    return false;
  }

  bool tryFuse(cv::Ptr<cv::dnn::Layer>& top) override {
    return FoldScaleShift(*top, fused_, outputs_, [this](int n, float s, float t) {
      for (int c = 0; c <= channels_; ++c)
        *PanelAt(n, c) *= s;
      *PanelAt(n, channels_) += t;
    });
  }

  void forward(cv::InputArrayOfArrays inputArrays, cv::OutputArrayOfArrays outputArrays,
               cv::OutputArrayOfArrays) override {
    std::vector<cv::Mat> inputs, outputs;
    inputArrays.getMatVector(inputs);
    outputArrays.getMatVector(outputs);
    const cv::Mat& in = inputs.at(0);
    CV_Assert(in.type() == CV_32F && in.isContinuous());
    const int rows = static_cast<int>(in.total() / static_cast<std::size_t>(channels_));
    const std::vector<float> packedRows = PackedRows(in.ptr<float>(), rows, channels_, true);
    float* out = outputs.at(0).ptr<float>();
    cv::parallel_for_(
        cv::Range(0, panels_.size[0]),
        [&](const cv::Range& range) {
          for (int p = range.start; p < range.end; ++p)
            PanelProduct(blocks_, packedRows.data(), rows, channels_ + 1, panels_.ptr<float>(p), p * blocks_.columns,
                         outputs_, out);
        },
        std::max(1.0, panels_.size[0] / 4.0));
  }

private:
  float* PanelAt(int n, int c) { return panels_.ptr<float>(n / blocks_.columns, c) + n % blocks_.columns; }

  int axis_, outputs_, channels_;
  Blocks blocks_;
  cv::Mat panels_;
  std::vector<const cv::dnn::Layer*> fused_;
};

// A product of two inputs, slice by slice over their last two axes (the recognition network's
// attention: queries by keys, then weights by values, for each head), which OpenCV 4.6 hands to
// the reference BLAS Debian links; inputs of other shapes go to OpenCV's own.
class BatchedProduct : public cv::dnn::Layer {
public:
  explicit BatchedProduct(cv::dnn::LayerParams& params)
      : blocks_(ChosenBlocks()), openCv_(cv::dnn::InnerProductLayer::create(params)) {
    setParamsFrom(params);
  }

  bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
                       std::vector<cv::dnn::MatShape>& outputs, std::vector<cv::dnn::MatShape>& internals) const override {
    mine_ = inputs.size() == 2 && Sliced(inputs[0], inputs[1]);
    if (!mine_) return openCv_->getMemoryShapes(inputs, requiredOutputs, outputs, internals);
    cv::dnn::MatShape out = inputs[0];
    out.back() = inputs[1].back();
    outputs.assign(1, out);
    return false;
  }

  void finalize(cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs) override {
    if (!mine_) openCv_->finalize(inputs, outputs);
  }

  void forward(cv::InputArrayOfArrays inputArrays, cv::OutputArrayOfArrays outputArrays,
               cv::OutputArrayOfArrays internals) override {
    if (!mine_) return openCv_->forward(inputArrays, outputArrays, internals);
    std::vector<cv::Mat> inputs, outputs;
    inputArrays.getMatVector(inputs);
    outputArrays.getMatVector(outputs);
    const cv::Mat &a = inputs.at(0), &b = inputs.at(1);
    CV_Assert(a.type() == CV_32F && b.type() == CV_32F && a.isContinuous() && b.isContinuous());
    const int dims = a.dims, rows = a.size[dims - 2], depth = a.size[dims - 1], columns = b.size[dims - 1];
    const int slices = static_cast<int>(a.total() / (static_cast<std::size_t>(rows) * depth));
    const Blocks blocks = blocks_;
    cv::parallel_for_(cv::Range(0, slices), [&](const cv::Range& range) {
      for (int i = range.start; i < range.end; ++i) {
        const std::vector<float> packedRows =
            PackedRows(a.ptr<float>() + static_cast<std::size_t>(i) * rows * depth, rows, depth, false);
        const std::vector<float> panels =
            PackedPanels(b.ptr<float>() + static_cast<std::size_t>(i) * depth * columns, depth, columns, blocks.columns);
        float* out = outputs.at(0).ptr<float>() + static_cast<std::size_t>(i) * rows * columns;
        for (int p = 0; p * blocks.columns < columns; ++p)
          PanelProduct(blocks, packedRows.data(), rows, depth,
                       &panels[static_cast<std::size_t>(p) * depth * blocks.columns], p * blocks.columns,
                       columns, out);
      }
    });
  }

private:
  // Both of the same rank, at least 2, with the same leading axes and an inner axis in common.
  static bool Sliced(const cv::dnn::MatShape& a, const cv::dnn::MatShape& b) {
    const std::size_t dims = a.size();
    return dims >= 2 && b.size() == dims && std::equal(a.begin(), a.end() - 2, b.begin()) &&
           a[dims - 1] == b[dims - 2];
  }

  mutable bool mine_ = false;
  Blocks blocks_;
  cv::Ptr<cv::dnn::Layer> openCv_;
};

int Value(const cv::dnn::LayerParams& params, const char* name, int index) {
  return params.get(name).get<int>(index);
}

bool AllAre(const cv::dnn::LayerParams& params, const char* name, int size, int value) {
  if (!params.has(name) || params.get(name).size() != size) return false;
  for (int i = 0; i < size; ++i)
    if (Value(params, name, i) != value) return false;
  return true;
}

} // namespace

bool DirectPointwiseFits(const cv::dnn::LayerParams& params) {
  if (!AllAre(params, "kernel_size", 2, 1) || !AllAre(params, "stride", 2, 1) || !AllAre(params, "pad", 4, 0))
    return false;
  if (params.has("pad_mode") || params.get<int>("group", 1) != 1 || params.blobs.empty()) return false;
  const cv::Mat& weights = params.blobs[0];
  if (weights.dims != 4 || weights.type() != CV_32F || !weights.isContinuous() || weights.size[0] % kRows != 0)
    return false;
  return params.blobs.size() == 1 ||
         (params.blobs[1].type() == CV_32F && static_cast<int>(params.blobs[1].total()) == weights.size[0]);
}

bool ProductBlocksRun(ProductBlocks kind) {
  switch (kind) {
  case ProductBlocks::Avx512: return __builtin_cpu_supports("avx512f");
  case ProductBlocks::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  default: return true;
  }
}

void UseProductBlocks(ProductBlocks kind) {
  blocksInUse = kind;
}

bool DirectInnerProductFits(const cv::dnn::LayerParams& params) {
  if (params.blobs.empty() || params.blobs.size() > 2) return false;
  const cv::Mat& weights = params.blobs[0];
  if (weights.dims != 2 || weights.type() != CV_32F || !weights.isContinuous() || params.get<bool>("transB", false))
    return false;
  return params.blobs.size() == 1 ||
         (params.blobs[1].type() == CV_32F && static_cast<int>(params.blobs[1].total()) == weights.size[0]);
}

cv::Ptr<cv::dnn::Layer> MakeDirectInnerProduct(cv::dnn::LayerParams& params) {
  return cv::Ptr<cv::dnn::Layer>(new DirectInnerProduct(params));
}

cv::Ptr<cv::dnn::Layer> MakeBatchedProduct(cv::dnn::LayerParams& params) {
  return cv::Ptr<cv::dnn::Layer>(new BatchedProduct(params));
}

cv::Ptr<cv::dnn::Layer> MakeDirectPointwise(cv::dnn::LayerParams& params) {
  return cv::Ptr<cv::dnn::Layer>(new DirectPointwise(params));
}

} // namespace ocrdesk
