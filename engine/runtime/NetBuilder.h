// Builds a network layer by layer from TF.js weights for the oneDNN runtime (Net). Each network's file
// (engine/nets/) only wires layers; the layout conversions, folding and shape rules live here.
//
// Usage:
//   NetBuilder lB;
//   Node x = lB.Input(3, 512, 512);                              // NCHW blob [1, 3, 512, 512]
//   ConvWeights w = ConvWeights::FromHWIO(weights.Get("conv0/filters"), &weights.Get("conv0/bias"));
//   x = lB.Conv("conv0", x, w, {.stride = 2, .pad = Pad::Same()});
//   x = lB.Relu6("conv0/relu", x);
//   lB.MarkOutput(x);
//   Net net = lB.Finish();
//   NetRun run(net, EngineThreads());  // run.Forward(blob, outputs): one Mat per marked output
//
// Traps this class takes care of:
// - TF's "SAME" pads asymmetrically at stride 2 (extra pixel bottom/right); the pads are resolved here from
//   the input's size, for convs and pools alike.
// - Filters stay HWIO as TF.js stores them (oneDNN reorders them once); depthwise filters [kh, kw, C, 1]
//   become a grouped conv.
// - Batch norms and per-channel scales are folded into the conv weights (ConvWeights::Fold...).
// - A residual sum whose shortcut has fewer channels counts the missing channels as zeros (pass the wider
//   path first).
// - Shapes are checked as layers are added: a mismatch throws ModelError naming the layer.
#pragma once

#include "runtime/Net.h"
#include "runtime/NetGraph.h"
#include "runtime/Weights.h"

#include <opencv2/core.hpp>

#include <memory>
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
    static Pad Same() { return {Kind::Same, 0}; }
    static Pad Valid() { return {Kind::Valid, 0}; }
    static Pad ExplicitPad(int aPixels) { return {Kind::Explicit, aPixels}; }
};

struct ConvOptions {
    int stride = 1;
    Pad pad = Pad::Same();
};

// Conv weights in TF's own layout, which oneDNN reorders once into the layout its kernels want: HWIO filters
// [kh, kw, I/groups, O] (a depthwise filter [kh, kw, C, 1] with C groups) and one bias per output channel.
// The filters view the tensor's values (a fold scales them as oneDNN reorders them), so the weights must
// outlive the net's building (NetBuilder::Finish()).
struct ConvWeights {
    cv::Mat filters;  // 4-D CV_32F [kh, kw, I/groups, O], O = 1 when depthwise; no data while deferred
    std::vector<float> bias;
    int groups = 1;
    std::vector<float> scale;  // per output channel, applied to the filters when reordered; empty: none
    std::shared_ptr<const DeferredValues> deferred;  // the filters' values, when the tensor's were deferred

    int Outputs() const { return filters.size[3] * groups; }
    int InputsPerGroup() const { return filters.size[2] / groups; }
    int KernelH() const { return filters.size[0]; }
    int KernelW() const { return filters.size[1]; }

    // A regular conv filter [kh, kw, I, O]; aBias optional (zeros otherwise), length O.
    static ConvWeights FromHWIO(const Tensor &aFilter, const Tensor *aBias = nullptr);
    // A depthwise filter [kh, kw, C, 1] as a conv with C groups; aBias optional, length C.
    static ConvWeights FromDepthwise(const Tensor &aFilter, const Tensor *aBias = nullptr);

    // y' = y * scale[o] + shift[o] folded into the weights (a "scale" layer or a batch norm).
    void FoldScale(const std::vector<float> &aScale, const std::vector<float> &aShift);
    // Batch norm (x - mean) / sqrt(var + eps) * gamma + beta folded into the weights.
    void FoldBatchNorm(const Tensor &aGamma, const Tensor &aBeta, const Tensor &aMean, const Tensor &aVariance,
                       double aEpsilon);
    // Adds a per-channel offset to the bias (e.g. a folded "convolution_bn_offset").
    void AddBias(const Tensor &aOffset);
};

class NetBuilder {
public:
    // The input blob [1, aChannels, aHeight, aWidth]; call once, first.
    Node Input(int aChannels, int aHeight, int aWidth);

    Node Conv(const std::string &aName, Node aIn, ConvWeights aWeights, const ConvOptions &aOptions = {});
    Node Relu(const std::string &aName, Node aIn);
    Node Relu6(const std::string &aName, Node aIn);
    Node LeakyRelu(const std::string &aName, Node aIn, float aSlope);
    Node MaxPool(const std::string &aName, Node aIn, int aKernel, int aStride, Pad aPad);
    // Average pooling; with SAME padding, padded cells are left out of the average as in TF.
    Node AvgPool(const std::string &aName, Node aIn, int aKernel, int aStride, Pad aPad);
    Node GlobalAvgPool(const std::string &aName, Node aIn);
    // Element-wise sum. When aB has fewer channels than aA, aB's missing channels count as zeros.
    Node Add(const std::string &aName, Node aA, Node aB);
    // Zero padding of the spatial dimensions.
    Node ZeroPad(const std::string &aName, Node aIn, int aTop, int aBottom, int aLeft, int aRight);
    // Fully connected layer over the input flattened as TF does (h, w, c); aWeights is TF's [in, out]
    // matrix, aBias optional. The layer views aWeights' values until Finish().
    Node Dense(const std::string &aName, Node aIn, const Tensor &aWeights, const Tensor *aBias = nullptr);

    // Outputs are returned by Net::forward in the order they were marked.
    void MarkOutput(Node aNode);

    // The compiled network: primitives chosen, weights reordered. Throws ModelError.
    Net Finish(NetKernels aKernels = NetKernels::Fastest) const;

private:
    Node Append(LayerSpec aLayer);
    const LayerSpec &LayerOf(Node aNode, const std::string &aUser) const;
    Node Pool(const std::string &aName, Node aIn, LayerSpec::Kind aKind, int aKernel, int aStride, Pad aPad);
    Node AddActivation(const std::string &aName, Node aIn, Activation aKind, float aSlope);

    NetGraph FGraph;
};

}  // namespace quorvex::engine
