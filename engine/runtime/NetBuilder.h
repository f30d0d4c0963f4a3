// Builds a cv::dnn::Net layer by layer from TF.js weights. Each network's file (engine/nets/) only wires
// layers; the layout conversions, folding and OpenCV's layer parameters live here.
//
// Usage:
//   NetBuilder lB;
//   Node x = lB.input(3);                                        // NCHW blob [1, 3, S, S]
//   ConvWeights w = ConvWeights::fromHWIO(weights.get("conv0/filters"), &weights.get("conv0/bias"));
//   x = lB.conv("conv0", x, w, {.stride = 2, .pad = Pad::same()});
//   x = lB.relu6("conv0/relu", x);
//   lB.markOutput(x);
//   cv::dnn::Net net = lB.finish();   // net.setInput(blob); net.forward(outputs, lB.outputNames())
//
// Traps this class takes care of:
// - TF's "SAME" pads asymmetrically at stride 2 (extra pixel bottom/right); OpenCV 4.6 rejects asymmetric
//   explicit padding, so SAME is passed as pad_mode "SAME", which OpenCV resolves the same way.
// - OpenCV pooling rounds its output size up unless pad_mode is set; every pooling layer sets it.
// - Filters are HWIO in TF.js and OIHW in OpenCV; depthwise filters [kh, kw, C, 1] become a grouped conv.
// - Batch norms and per-channel scales are folded into the conv weights (ConvWeights::fold...).
// - A residual sum whose shortcut has fewer channels uses Eltwise's output_channels_mode "input_0"
//   (pass the wider path first); the missing channels count as zeros.
#pragma once

#include "runtime/Weights.h"

#include <opencv2/dnn.hpp>

#include <map>
#include <string>
#include <vector>

namespace quorvex::engine {

// A layer output inside the net being built.
struct Node {
    int layerId = -1;
    int channels = 0;
};

// Convolution padding: TF's SAME or VALID, or an explicit symmetric pad (followed by VALID), as in
// tf.pad(1) + conv 'valid'.
struct Pad {
    enum class Kind { Same, Valid, Explicit };
    Kind kind = Kind::Same;
    int pixels = 0;
    static Pad same() { return {Kind::Same, 0}; }
    static Pad valid() { return {Kind::Valid, 0}; }
    static Pad explicitPad(int aPixels) { return {Kind::Explicit, aPixels}; }
};

struct ConvOptions {
    int stride = 1;
    Pad pad = Pad::same();
};

// Conv weights in OpenCV's layout: OIHW filters (I per group) and one bias per output channel.
struct ConvWeights {
    cv::Mat filters;  // 4-D CV_32F [O, I/groups, kh, kw]
    std::vector<float> bias;
    int groups = 1;

    int outputs() const { return filters.size[0]; }

    // A regular conv filter [kh, kw, I, O]; aBias optional (zeros otherwise), length O.
    static ConvWeights fromHWIO(const Tensor &aFilter, const Tensor *aBias = nullptr);
    // A depthwise filter [kh, kw, C, 1] as a conv with C groups; aBias optional, length C.
    static ConvWeights fromDepthwise(const Tensor &aFilter, const Tensor *aBias = nullptr);

    // y' = y * scale[o] + shift[o] folded into the weights (a "scale" layer or a batch norm).
    void foldScale(const std::vector<float> &aScale, const std::vector<float> &aShift);
    // Batch norm (x - mean) / sqrt(var + eps) * gamma + beta folded into the weights.
    void foldBatchNorm(const Tensor &aGamma, const Tensor &aBeta, const Tensor &aMean, const Tensor &aVariance, double aEpsilon);
    // Adds a per-channel offset to the bias (e.g. a folded "convolution_bn_offset").
    void addBias(const Tensor &aOffset);
};

class NetBuilder {
public:
    NetBuilder();

    Node input(int aChannels);

    Node conv(const std::string &aName, Node aIn, const ConvWeights &aWeights, const ConvOptions &aOptions = {});
    Node relu(const std::string &aName, Node aIn);
    Node relu6(const std::string &aName, Node aIn);
    Node leakyRelu(const std::string &aName, Node aIn, float aSlope);
    Node maxPool(const std::string &aName, Node aIn, int aKernel, int aStride, Pad aPad);
    // Average pooling; with SAME padding, padded cells are left out of the average as in TF.
    Node avgPool(const std::string &aName, Node aIn, int aKernel, int aStride, Pad aPad);
    Node globalAvgPool(const std::string &aName, Node aIn);
    // Element-wise sum. When aB has fewer channels than aA, aB's missing channels count as zeros.
    Node add(const std::string &aName, Node aA, Node aB);
    // Zero padding of the spatial dimensions.
    Node zeroPad(const std::string &aName, Node aIn, int aTop, int aBottom, int aLeft, int aRight);
    // Fully connected layer over the flattened input; aWeights is TF's [in, out] matrix, aBias optional.
    Node dense(const std::string &aName, Node aIn, const Tensor &aWeights, const Tensor *aBias = nullptr);
    Node concat(const std::string &aName, const std::vector<Node> &aInputs);

    // Any other OpenCV layer; aParams.name and .type are filled in.
    Node custom(const std::string &aName, const std::string &aType, cv::dnn::LayerParams aParams, const std::vector<Node> &aInputs,
                int aChannels);

    // Outputs are returned by forward() in the order they were marked.
    void markOutput(Node aNode);
    const std::vector<std::string> &outputNames() const { return FOutputNames; }

    // The finished network (default backend, CPU).
    cv::dnn::Net finish();

private:
    Node addLayer(const std::string &aName, const std::string &aType, cv::dnn::LayerParams &aParams, const std::vector<Node> &aInputs,
                  int aChannels);
    Node pool(const std::string &aName, Node aIn, const char *aKind, int aKernel, int aStride, Pad aPad);

    cv::dnn::Net FNet;
    std::map<int, std::string> FLayerNames;
    std::vector<std::string> FOutputNames;
};

// Floating-point operations of one forward pass for an input of aInputShape (NCHW): 2 per multiply-add of
// every convolution and fully connected layer, the rest (activations, pooling, sums) being negligible.
// OpenCV's own Net::getFLOPS counts a depthwise convolution as if it were dense.
int64_t countFlops(cv::dnn::Net &aNet, const cv::dnn::MatShape &aInputShape);

}  // namespace quorvex::engine
