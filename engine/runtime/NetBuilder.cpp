/*
 * Turns a chain of layer calls into a NetGraph. Each call looks up the layers it reads by Node,
 * checks their dims, works out its own output dims and appends one LayerSpec, whose index becomes
 * the new Node; a layer therefore stands after its inputs in the list. Conv weights are prepared
 * first, as folds that touch only scale and bias while the filters stay views of the tensor's
 * memory, and Conv() then moves them into the layer. Finish() hands the collected graph to Net, so
 * the tensors must still be alive at that point.
 */
#include "runtime/NetBuilder.h"

#include "runtime/ModelError.h"

#include <algorithm>
#include <cmath>

namespace quorvex::engine {
namespace {

std::vector<float> BiasOrZeros(const Tensor *aBias, int aCount)
{
    // A missing bias becomes real zeros, so FoldScale() and AddBias() can update one entry per
    // output without a special case for an empty vector.
    if (!aBias)
        return std::vector<float>(static_cast<size_t>(aCount), 0.0f);
    if (aBias->values.size() != static_cast<size_t>(aCount))
        throw ModelError("bias length does not match the filter");
    return aBias->values;
}

// Run this before indexing a tensor's shape: the callers read fixed positions such as shape[3]
// straight afterwards.
void RequireRank(const Tensor &aTensor, size_t aRank, const char *aWhat)
{
    if (aTensor.shape.size() != aRank)
        throw ModelError(std::string(aWhat) + " has the wrong rank");
}

// TF's padding rule along one dimension: SAME keeps ceil(in / stride) outputs, padding the odd pixel after;
// VALID keeps only whole windows; an explicit pad is symmetric.
void ResolvePad(Pad aPad, int64_t aIn, int aKernel, int aStride, int &aBefore, int &aAfter)
{
    switch (aPad.kind) {
    case Pad::Kind::Same: {
        // Rounds the division up. With 224 pixels, kernel 3 and stride 2 this gives 112 outputs,
        // which need 111 * 2 + 3 - 224 = 1 pixel of padding: 0 before, 1 after.
        const int64_t lOut = (aIn + aStride - 1) / aStride;
        // The floor of 0 matters when the stride exceeds the kernel: 4 pixels, kernel 1, stride 2
        // would give 2 + 1 - 4 = -1.
        const int64_t lTotal = std::max<int64_t>((lOut - 1) * aStride + aKernel - aIn, 0);
        aBefore = static_cast<int>(lTotal / 2);
        aAfter = static_cast<int>(lTotal - lTotal / 2);
        break;
    }
    case Pad::Kind::Valid: aBefore = aAfter = 0; break;
    case Pad::Kind::Explicit: aBefore = aAfter = aPad.pixels; break;
    }
}

// Expects NCHW dims of rank 4, which the callers check first. Height and width are resolved
// separately, since different sizes can need different pads.
Window WindowOf(const std::vector<int64_t> &aInDims, int aKernelH, int aKernelW, int aStride, Pad aPad)
{
    Window lW{.kernelH = aKernelH, .kernelW = aKernelW, .stride = aStride};
    ResolvePad(aPad, aInDims[2], aKernelH, aStride, lW.padTop, lW.padBottom);
    ResolvePad(aPad, aInDims[3], aKernelW, aStride, lW.padLeft, lW.padRight);
    return lW;
}

// Output dims of a window over aInDims with aChannels outputs; throws when the window does not fit.
std::vector<int64_t> WindowOutput(const std::string &aName, const std::vector<int64_t> &aInDims, const Window &aW,
                                  int64_t aChannels)
{
    if (aW.stride <= 0)
        throw ModelError(aName + ": stride must be positive");
    const int64_t lH = aInDims[2] + aW.padTop + aW.padBottom - aW.kernelH;
    const int64_t lW = aInDims[3] + aW.padLeft + aW.padRight - aW.kernelW;
    // Tested before dividing, because integer division truncates toward zero: a remainder of -1 at
    // stride 2 would come out as 0 + 1 = 1 output. A fitting case is 224 + 0 + 1 - 3 = 222, giving
    // 222 / 2 + 1 = 112.
    if (lH < 0 || lW < 0)
        throw ModelError(aName + ": window larger than its input");
    return {1, aChannels, lH / aW.stride + 1, lW / aW.stride + 1};
}

LayerSpec MakeLayer(LayerSpec::Kind aKind, const std::string &aName, std::vector<int> aInputs,
                    std::vector<int64_t> aDims)
{
    LayerSpec lLayer;
    lLayer.kind = aKind;
    lLayer.name = aName;
    lLayer.inputs = std::move(aInputs);
    lLayer.dims = std::move(aDims);
    return lLayer;
}

// A view of a tensor's values, in its own layout (no copy); of its shape alone while its values are deferred.
cv::Mat ViewOf(const Tensor &aTensor)
{
    // cv::Mat takes only a non-const pointer, hence the cast; the tensor is const, so nothing may
    // write through this view. The Mat does not own the memory.
    return cv::Mat(static_cast<int>(aTensor.shape.size()), aTensor.shape.data(), CV_32F,
                   const_cast<float *>(aTensor.values.data()));
}

}  // namespace

ConvWeights ConvWeights::FromHWIO(const Tensor &aFilter, const Tensor *aBias)
{
    RequireRank(aFilter, 4, "conv filter");
    // The values are given in the order ConvWeights declares its fields: filters, bias, groups,
    // scale, deferred. Reordering the fields means changing this line and the one in
    // FromDepthwise().
    return {ViewOf(aFilter), BiasOrZeros(aBias, aFilter.shape[3]), 1, {}, aFilter.deferred};
}

ConvWeights ConvWeights::FromDepthwise(const Tensor &aFilter, const Tensor *aBias)
{
    RequireRank(aFilter, 4, "depthwise filter");
    // The bias below has one entry per input channel, while Outputs() is shape[3] * groups; the
    // two agree only when shape[3] is 1.
    if (aFilter.shape[3] != 1)
        throw ModelError("depthwise filter with a channel multiplier other than 1");
    // For a filter [3, 3, 32, 1] this gives 32 groups, so Outputs() is 1 * 32 and InputsPerGroup()
    // is 32 / 32 = 1.
    return {ViewOf(aFilter), BiasOrZeros(aBias, aFilter.shape[2]), aFilter.shape[2], {}, aFilter.deferred};
}

void ConvWeights::FoldScale(const std::vector<float> &aScale, const std::vector<float> &aShift)
{
    // Lengths are checked before anything is written, so a throw leaves the weights as they were.
    const size_t lOut = static_cast<size_t>(Outputs());
    if (aScale.size() != lOut || aShift.size() != lOut)
        throw ModelError("scale length does not match the filter");
    // The filters keep viewing the tensor: oneDNN scales them as it reorders them.
    if (scale.empty())
        scale = aScale;
    else
        for (size_t o = 0; o < lOut; ++o)
            scale[o] *= aScale[o];
    // From s * (w * x + b) + t = (s * w) * x + (s * b + t). Folds add up in call order, so call
    // them in the order the layers run: bias 2 folded with scale 3, shift 1 becomes 7, and a
    // second fold with scale 0.5, shift 0 leaves scale 1.5 and bias 3.5.
    for (size_t o = 0; o < lOut; ++o)
        bias[o] = bias[o] * aScale[o] + aShift[o];
}

void ConvWeights::FoldBatchNorm(const Tensor &aGamma, const Tensor &aBeta, const Tensor &aMean, const Tensor &aVariance,
                                double aEpsilon)
{
    const size_t lOut = static_cast<size_t>(Outputs());
    if (aGamma.values.size() != lOut || aBeta.values.size() != lOut || aMean.values.size() != lOut ||
        aVariance.values.size() != lOut)
        throw ModelError("batch norm length does not match the filter");
    std::vector<float> lScale(lOut), lShift(lOut);
    for (size_t o = 0; o < lOut; ++o) {
        // Rewrites the norm as x * factor + (beta - mean * factor). With gamma 2, variance plus
        // epsilon 4, mean 3 and beta 1, the factor is 1 and the shift -2. The shift uses the
        // factor in double, before it is rounded to float.
        const double lFactor = aGamma.values[o] / std::sqrt(static_cast<double>(aVariance.values[o]) + aEpsilon);
        lScale[o] = static_cast<float>(lFactor);
        lShift[o] = static_cast<float>(aBeta.values[o] - aMean.values[o] * lFactor);
    }
    FoldScale(lScale, lShift);
}

// Order against FoldScale() matters, since a later fold scales the offset too: bias 1 with offset
// 2 and then scale 3 gives 9, the other way round 5.
void ConvWeights::AddBias(const Tensor &aOffset)
{
    if (aOffset.values.size() != bias.size())
        throw ModelError("offset length does not match the filter");
    for (size_t o = 0; o < bias.size(); ++o)
        bias[o] += aOffset.values[o];
}

Node NetBuilder::Append(LayerSpec aLayer)
{
    // Read before the move below, which empties the layer's dims.
    const int lChannels = static_cast<int>(aLayer.dims[1]);
    FGraph.layers.push_back(std::move(aLayer));
    return {static_cast<int>(FGraph.layers.size()) - 1, lChannels};
}

// A default Node has layerId -1 and is refused here. The reference points into FGraph.layers, and
// Append() may reallocate that vector, so don't use it after appending.
const LayerSpec &NetBuilder::LayerOf(Node aNode, const std::string &aUser) const
{
    if (aNode.layerId < 0 || static_cast<size_t>(aNode.layerId) >= FGraph.layers.size())
        throw ModelError(aUser + ": input is not a layer of this network");
    return FGraph.layers[static_cast<size_t>(aNode.layerId)];
}

Node NetBuilder::Input(int aChannels, int aHeight, int aWidth)
{
    // Keeps the input at index 0, ahead of the layers that read it.
    if (!FGraph.layers.empty())
        throw ModelError("a network has one input, added first");
    if (aChannels <= 0 || aHeight <= 0 || aWidth <= 0)
        throw ModelError("network input: sizes must be positive");
    return Append(MakeLayer(LayerSpec::Kind::Input, "input", {}, {1, aChannels, aHeight, aWidth}));
}

Node NetBuilder::Conv(const std::string &aName, Node aIn, ConvWeights aWeights, const ConvOptions &aOptions)
{
    const LayerSpec &lIn = LayerOf(aIn, aName);
    if (lIn.dims.size() != 4 || aWeights.InputsPerGroup() * aWeights.groups != lIn.dims[1])
        throw ModelError(aName + ": filter does not match its input's channels");
    const Window lW = WindowOf(lIn.dims, aWeights.KernelH(), aWeights.KernelW(), aOptions.stride, aOptions.pad);
    LayerSpec lLayer =
        MakeLayer(LayerSpec::Kind::Conv, aName, {aIn.layerId}, WindowOutput(aName, lIn.dims, lW, aWeights.Outputs()));
    lLayer.window = lW;
    // The moves come after the window and dims are worked out, because KernelH(), KernelW() and
    // Outputs() read their sizes from the filters Mat.
    lLayer.filters = std::move(aWeights.filters);
    lLayer.deferredFilters = std::move(aWeights.deferred);
    lLayer.groups = aWeights.groups;
    lLayer.bias = std::move(aWeights.bias);
    lLayer.scale = std::move(aWeights.scale);
    return Append(std::move(lLayer));
}

Node NetBuilder::AddActivation(const std::string &aName, Node aIn, Activation aKind, float aSlope)
{
    // Output dims are the input's, whatever its rank, so an activation can also follow a dense
    // layer.
    LayerSpec lLayer = MakeLayer(LayerSpec::Kind::Activation, aName, {aIn.layerId}, LayerOf(aIn, aName).dims);
    lLayer.activation = aKind;
    lLayer.slope = aSlope;
    return Append(std::move(lLayer));
}

Node NetBuilder::Relu(const std::string &aName, Node aIn)
{
    return AddActivation(aName, aIn, Activation::Relu, 0);
}

Node NetBuilder::Relu6(const std::string &aName, Node aIn)
{
    return AddActivation(aName, aIn, Activation::Relu6, 0);
}

Node NetBuilder::LeakyRelu(const std::string &aName, Node aIn, float aSlope)
{
    return AddActivation(aName, aIn, Activation::LeakyRelu, aSlope);
}

Node NetBuilder::Pool(const std::string &aName, Node aIn, LayerSpec::Kind aKind, int aKernel, int aStride, Pad aPad)
{
    if (aPad.kind == Pad::Kind::Explicit)
        throw ModelError(aName + ": pooling takes SAME or VALID padding");
    const LayerSpec &lIn = LayerOf(aIn, aName);
    if (lIn.dims.size() != 4)
        throw ModelError(aName + ": pooling needs a 4-D input");
    const Window lW = WindowOf(lIn.dims, aKernel, aKernel, aStride, aPad);
    LayerSpec lLayer = MakeLayer(aKind, aName, {aIn.layerId}, WindowOutput(aName, lIn.dims, lW, lIn.dims[1]));
    lLayer.window = lW;
    return Append(std::move(lLayer));
}

Node NetBuilder::MaxPool(const std::string &aName, Node aIn, int aKernel, int aStride, Pad aPad)
{
    return Pool(aName, aIn, LayerSpec::Kind::MaxPool, aKernel, aStride, aPad);
}

Node NetBuilder::AvgPool(const std::string &aName, Node aIn, int aKernel, int aStride, Pad aPad)
{
    return Pool(aName, aIn, LayerSpec::Kind::AvgPool, aKernel, aStride, aPad);
}

Node NetBuilder::GlobalAvgPool(const std::string &aName, Node aIn)
{
    const LayerSpec &lIn = LayerOf(aIn, aName);
    if (lIn.dims.size() != 4)
        throw ModelError(aName + ": pooling needs a 4-D input");
    // A window as large as the plane makes this an ordinary AvgPool layer: a 7 × 7 input gets a 7
    // × 7 kernel and one output per channel.
    const Window lW{.kernelH = static_cast<int>(lIn.dims[2]), .kernelW = static_cast<int>(lIn.dims[3]), .stride = 1};
    LayerSpec lLayer = MakeLayer(LayerSpec::Kind::AvgPool, aName, {aIn.layerId}, {1, lIn.dims[1], 1, 1});
    lLayer.window = lW;
    return Append(std::move(lLayer));
}

Node NetBuilder::Add(const std::string &aName, Node aA, Node aB)
{
    const LayerSpec &lA = LayerOf(aA, aName), &lB = LayerOf(aB, aName);
    // The result takes aA's dims, so aA must be the wider: 64 channels plus 32 give 64, while 32
    // plus 64 throws.
    if (lB.dims.size() != lA.dims.size() || lB.dims[1] > lA.dims[1])
        throw ModelError(aName + ": pass the wider input first");
    // Compares from height on, as channels may differ. For two 1 × N inputs nothing is left to
    // compare and the test passes.
    if (!std::equal(lA.dims.begin() + 2, lA.dims.end(), lB.dims.begin() + 2))
        throw ModelError(aName + ": inputs differ in size");
    return Append(MakeLayer(LayerSpec::Kind::Add, aName, {aA.layerId, aB.layerId}, lA.dims));
}

Node NetBuilder::ZeroPad(const std::string &aName, Node aIn, int aTop, int aBottom, int aLeft, int aRight)
{
    const LayerSpec &lIn = LayerOf(aIn, aName);
    if (lIn.dims.size() != 4 || std::min({aTop, aBottom, aLeft, aRight}) < 0)
        throw ModelError(aName + ": padding needs a 4-D input and pads of at least zero");
    LayerSpec lLayer = MakeLayer(LayerSpec::Kind::ZeroPad, aName, {aIn.layerId},
                                 {1, lIn.dims[1], lIn.dims[2] + aTop + aBottom, lIn.dims[3] + aLeft + aRight});
    // Only the pads of the window are set; this layer has no kernel.
    lLayer.window = {.padTop = aTop, .padLeft = aLeft, .padBottom = aBottom, .padRight = aRight};
    return Append(std::move(lLayer));
}

Node NetBuilder::Dense(const std::string &aName, Node aIn, const Tensor &aWeights, const Tensor *aBias)
{
    RequireRank(aWeights, 2, "dense weights");
    const LayerSpec &lInput = LayerOf(aIn, aName);
    const int lIn = aWeights.shape[0], lOut = aWeights.shape[1];
    int64_t lInputs = 1;
    // Starts at 1 to leave out the batch dimension: an input of {1, 1280, 7, 7} needs a matrix
    // with 62720 rows.
    for (size_t d = 1; d < lInput.dims.size(); ++d)
        lInputs *= lInput.dims[d];
    if (lInputs != lIn)
        throw ModelError(aName + ": weights do not match the input's size");
    LayerSpec lLayer = MakeLayer(LayerSpec::Kind::Dense, aName, {aIn.layerId}, {1, lOut});
    lLayer.filters = ViewOf(aWeights);
    lLayer.deferredFilters = aWeights.deferred;
    lLayer.bias = BiasOrZeros(aBias, lOut);
    return Append(std::move(lLayer));
}

void NetBuilder::MarkOutput(Node aNode)
{
    // Called only for its check, which throws on a Node that is no layer here.
    LayerOf(aNode, "output");
    FGraph.outputs.push_back(aNode.layerId);
}

Net NetBuilder::Finish(NetKernels aKernels) const
{
    if (FGraph.layers.empty() || FGraph.outputs.empty())
        throw ModelError("a network needs an input and at least one output");
    // The graph is only read, so the builder keeps its layers after this call.
    return Net(FGraph, aKernels);
}

}  // namespace quorvex::engine
