#pragma once

#include <opencv2/dnn.hpp>

namespace ocrdesk {

// A 1 x 1 convolution is a matrix product of the weights and the input's planes, and most of the
// recognition network's time. This layer computes it in blocks of 4 output channels by 48
// positions in AVX-512 registers (24 in AVX2 ones, with FMA; a plain loop where the processor has
// neither), and runs the activations after it on each block while it is in the cache: about 130
// GFLOPS on one core for a 240 x 240 one on a line, where OpenCV 4.6's own reaches 60-90. Made by
// the "Convolution" maker UsePpOcrLayers registers.
// The weights in `params` are replaced by the layer's own arrangement of them (OpenCV keeps the
// parameters a layer was made from as long as the network).
cv::Ptr<cv::dnn::Layer> MakeDirectPointwise(cv::dnn::LayerParams& params);

// Whether the convolution the parameters describe is one the layer takes: 1 x 1, stride 1, no
// padding, no groups, a number of outputs divisible by 4.
bool DirectPointwiseFits(const cv::dnn::LayerParams& params);

// The same blocks for a fully connected layer with weights of its own (the recognition network's
// projections and its closing classifier, 120 to 6625 values a step; OpenCV 4.6 takes about twice
// as long); a following scale and shift become part of it. Made by the "InnerProduct" maker
// UsePpOcrLayers registers; the weights in `params` are replaced by the layer's arrangement.
cv::Ptr<cv::dnn::Layer> MakeDirectInnerProduct(cv::dnn::LayerParams& params);

// Whether the layer the parameters describe is one the layer takes: weights of its own, as a
// matrix of outputs by inputs.
bool DirectInnerProductFits(const cv::dnn::LayerParams& params);

// The product of two inputs of the same rank, slice by slice over their last two axes (the
// recognition network's attention), in the same blocks; OpenCV 4.6 runs it on the reference BLAS.
// Inputs of any other shapes go to OpenCV's own. For "InnerProduct" layers without weights.
cv::Ptr<cv::dnn::Layer> MakeBatchedProduct(cv::dnn::LayerParams& params);

// The blocks the products use: the widest the processor runs unless narrowed, for the layers made
// from then on (so that one machine's tests check each kind).
enum class ProductBlocks { Widest, Avx512, Avx2, Plain };
void UseProductBlocks(ProductBlocks kind);
// Whether the processor runs them.
bool ProductBlocksRun(ProductBlocks kind);

} // namespace ocrdesk
