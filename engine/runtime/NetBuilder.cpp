#include "runtime/NetBuilder.h"

#include "runtime/ModelError.h"

#include <cmath>

namespace quorvex::engine {
namespace {

std::vector<float> biasOrZeros(const Tensor *aBias, int aCount)
{
    if (!aBias)
        return std::vector<float>(static_cast<size_t>(aCount), 0.0f);
    if (aBias->values.size() != static_cast<size_t>(aCount))
        throw ModelError("bias length does not match the filter");
    return aBias->values;
}

void requireRank(const Tensor &aTensor, size_t aRank, const char *aWhat)
{
    if (aTensor.shape.size() != aRank)
        throw ModelError(std::string(aWhat) + " has the wrong rank");
}

cv::Mat rowVector(const std::vector<float> &aValues)
{
    return cv::Mat(1, static_cast<int>(aValues.size()), CV_32F, const_cast<float *>(aValues.data())).clone();
}

void setPadding(cv::dnn::LayerParams &aParams, Pad aPad)
{
    switch (aPad.kind) {
    case Pad::Kind::Same: aParams.set("pad_mode", "SAME"); break;
    case Pad::Kind::Valid: aParams.set("pad_mode", "VALID"); break;
    case Pad::Kind::Explicit:
        aParams.set("pad_h", aPad.pixels);
        aParams.set("pad_w", aPad.pixels);
        break;
    }
}

}  // namespace

ConvWeights ConvWeights::fromHWIO(const Tensor &aFilter, const Tensor *aBias)
{
    requireRank(aFilter, 4, "conv filter");
    const int lKh = aFilter.shape[0], lKw = aFilter.shape[1], lIn = aFilter.shape[2], lOut = aFilter.shape[3];
    const int lShape[] = {lOut, lIn, lKh, lKw};
    ConvWeights lW{cv::Mat(4, lShape, CV_32F), biasOrZeros(aBias, lOut), 1};
    auto *lDst = lW.filters.ptr<float>();
    for (int y = 0; y < lKh; ++y)
        for (int x = 0; x < lKw; ++x)
            for (int i = 0; i < lIn; ++i)
                for (int o = 0; o < lOut; ++o)
                    lDst[((o * lIn + i) * lKh + y) * lKw + x] = aFilter.values[static_cast<size_t>(((y * lKw + x) * lIn + i) * lOut + o)];
    return lW;
}

ConvWeights ConvWeights::fromDepthwise(const Tensor &aFilter, const Tensor *aBias)
{
    requireRank(aFilter, 4, "depthwise filter");
    if (aFilter.shape[3] != 1)
        throw ModelError("depthwise filter with a channel multiplier other than 1");
    const int lKh = aFilter.shape[0], lKw = aFilter.shape[1], lChannels = aFilter.shape[2];
    const int lShape[] = {lChannels, 1, lKh, lKw};
    ConvWeights lW{cv::Mat(4, lShape, CV_32F), biasOrZeros(aBias, lChannels), lChannels};
    auto *lDst = lW.filters.ptr<float>();
    for (int y = 0; y < lKh; ++y)
        for (int x = 0; x < lKw; ++x)
            for (int c = 0; c < lChannels; ++c)
                lDst[(c * lKh + y) * lKw + x] = aFilter.values[static_cast<size_t>((y * lKw + x) * lChannels + c)];
    return lW;
}

void ConvWeights::foldScale(const std::vector<float> &aScale, const std::vector<float> &aShift)
{
    const int lOut = outputs();
    if (aScale.size() != static_cast<size_t>(lOut) || aShift.size() != static_cast<size_t>(lOut))
        throw ModelError("scale length does not match the filter");
    const size_t lPerOutput = filters.total() / static_cast<size_t>(lOut);
    auto *lData = filters.ptr<float>();
    for (int o = 0; o < lOut; ++o) {
        for (size_t k = 0; k < lPerOutput; ++k)
            lData[static_cast<size_t>(o) * lPerOutput + k] *= aScale[static_cast<size_t>(o)];
        bias[static_cast<size_t>(o)] = bias[static_cast<size_t>(o)] * aScale[static_cast<size_t>(o)] + aShift[static_cast<size_t>(o)];
    }
}

void ConvWeights::foldBatchNorm(const Tensor &aGamma, const Tensor &aBeta, const Tensor &aMean, const Tensor &aVariance, double aEpsilon)
{
    const size_t lOut = static_cast<size_t>(outputs());
    if (aGamma.values.size() != lOut || aBeta.values.size() != lOut || aMean.values.size() != lOut || aVariance.values.size() != lOut)
        throw ModelError("batch norm length does not match the filter");
    std::vector<float> lScale(lOut), lShift(lOut);
    for (size_t o = 0; o < lOut; ++o) {
        const double lFactor = aGamma.values[o] / std::sqrt(static_cast<double>(aVariance.values[o]) + aEpsilon);
        lScale[o] = static_cast<float>(lFactor);
        lShift[o] = static_cast<float>(aBeta.values[o] - aMean.values[o] * lFactor);
    }
    foldScale(lScale, lShift);
}

void ConvWeights::addBias(const Tensor &aOffset)
{
    if (aOffset.values.size() != bias.size())
        throw ModelError("offset length does not match the filter");
    for (size_t o = 0; o < bias.size(); ++o)
        bias[o] += aOffset.values[o];
}

NetBuilder::NetBuilder()
{
    FNet.setInputsNames({"data"});
}

Node NetBuilder::input(int aChannels)
{
    return {0, aChannels};
}

Node NetBuilder::addLayer(const std::string &aName, const std::string &aType, cv::dnn::LayerParams &aParams,
                          const std::vector<Node> &aInputs, int aChannels)
{
    aParams.name = aName;
    aParams.type = aType;
    const int lId = FNet.addLayer(aName, aType, aParams);
    FLayerNames[lId] = aName;
    for (size_t i = 0; i < aInputs.size(); ++i)
        FNet.connect(aInputs[i].layerId, 0, lId, static_cast<int>(i));
    return {lId, aChannels};
}

Node NetBuilder::conv(const std::string &aName, Node aIn, const ConvWeights &aWeights, const ConvOptions &aOptions)
{
    const int lInPerGroup = aWeights.filters.size[1];
    if (lInPerGroup * aWeights.groups != aIn.channels)
        throw ModelError(aName + ": filter does not match its input's channels");
    cv::dnn::LayerParams lParams;
    lParams.set("kernel_h", aWeights.filters.size[2]);
    lParams.set("kernel_w", aWeights.filters.size[3]);
    lParams.set("stride_h", aOptions.stride);
    lParams.set("stride_w", aOptions.stride);
    setPadding(lParams, aOptions.pad);
    lParams.set("num_output", aWeights.outputs());
    lParams.set("group", aWeights.groups);
    lParams.set("bias_term", true);
    lParams.blobs = {aWeights.filters.clone(), rowVector(aWeights.bias)};
    return addLayer(aName, "Convolution", lParams, {aIn}, aWeights.outputs());
}

Node NetBuilder::relu(const std::string &aName, Node aIn)
{
    cv::dnn::LayerParams lParams;
    return addLayer(aName, "ReLU", lParams, {aIn}, aIn.channels);
}

Node NetBuilder::relu6(const std::string &aName, Node aIn)
{
    cv::dnn::LayerParams lParams;
    lParams.set("min_value", 0.0f);
    lParams.set("max_value", 6.0f);
    return addLayer(aName, "ReLU6", lParams, {aIn}, aIn.channels);
}

Node NetBuilder::leakyRelu(const std::string &aName, Node aIn, float aSlope)
{
    cv::dnn::LayerParams lParams;
    lParams.set("negative_slope", aSlope);
    return addLayer(aName, "ReLU", lParams, {aIn}, aIn.channels);
}

Node NetBuilder::pool(const std::string &aName, Node aIn, const char *aKind, int aKernel, int aStride, Pad aPad)
{
    if (aPad.kind == Pad::Kind::Explicit)
        throw ModelError(aName + ": pooling takes SAME or VALID padding");
    cv::dnn::LayerParams lParams;
    lParams.set("pool", aKind);
    lParams.set("kernel_h", aKernel);
    lParams.set("kernel_w", aKernel);
    lParams.set("stride_h", aStride);
    lParams.set("stride_w", aStride);
    lParams.set("ave_pool_padded_area", false);
    setPadding(lParams, aPad);
    return addLayer(aName, "Pooling", lParams, {aIn}, aIn.channels);
}

Node NetBuilder::maxPool(const std::string &aName, Node aIn, int aKernel, int aStride, Pad aPad)
{
    return pool(aName, aIn, "MAX", aKernel, aStride, aPad);
}

Node NetBuilder::avgPool(const std::string &aName, Node aIn, int aKernel, int aStride, Pad aPad)
{
    return pool(aName, aIn, "AVE", aKernel, aStride, aPad);
}

Node NetBuilder::globalAvgPool(const std::string &aName, Node aIn)
{
    cv::dnn::LayerParams lParams;
    lParams.set("pool", "AVE");
    lParams.set("global_pooling", true);
    return addLayer(aName, "Pooling", lParams, {aIn}, aIn.channels);
}

Node NetBuilder::add(const std::string &aName, Node aA, Node aB)
{
    if (aB.channels > aA.channels)
        throw ModelError(aName + ": pass the wider input first");
    cv::dnn::LayerParams lParams;
    lParams.set("operation", "sum");
    if (aB.channels != aA.channels)
        lParams.set("output_channels_mode", "input_0");
    return addLayer(aName, "Eltwise", lParams, {aA, aB}, aA.channels);
}

Node NetBuilder::zeroPad(const std::string &aName, Node aIn, int aTop, int aBottom, int aLeft, int aRight)
{
    cv::dnn::LayerParams lParams;
    const int lPads[] = {0, 0, 0, 0, aTop, aBottom, aLeft, aRight};
    lParams.set("paddings", cv::dnn::DictValue::arrayInt(lPads, 8));
    lParams.set("value", 0.0f);
    return addLayer(aName, "Padding", lParams, {aIn}, aIn.channels);
}

Node NetBuilder::dense(const std::string &aName, Node aIn, const Tensor &aWeights, const Tensor *aBias)
{
    requireRank(aWeights, 2, "dense weights");
    const int lIn = aWeights.shape[0], lOut = aWeights.shape[1];
    cv::Mat lMatrix(lOut, lIn, CV_32F);
    for (int i = 0; i < lIn; ++i)
        for (int o = 0; o < lOut; ++o)
            lMatrix.at<float>(o, i) = aWeights.values[static_cast<size_t>(i * lOut + o)];
    cv::dnn::LayerParams lParams;
    lParams.set("num_output", lOut);
    lParams.set("bias_term", true);
    lParams.set("axis", 1);
    lParams.blobs = {lMatrix, rowVector(biasOrZeros(aBias, lOut))};
    return addLayer(aName, "InnerProduct", lParams, {aIn}, lOut);
}

Node NetBuilder::concat(const std::string &aName, const std::vector<Node> &aInputs)
{
    cv::dnn::LayerParams lParams;
    lParams.set("axis", 1);
    int lChannels = 0;
    for (const Node &lNode : aInputs)
        lChannels += lNode.channels;
    return addLayer(aName, "Concat", lParams, aInputs, lChannels);
}

Node NetBuilder::custom(const std::string &aName, const std::string &aType, cv::dnn::LayerParams aParams, const std::vector<Node> &aInputs,
                        int aChannels)
{
    return addLayer(aName, aType, aParams, aInputs, aChannels);
}

void NetBuilder::markOutput(Node aNode)
{
    FOutputNames.push_back(FLayerNames.at(aNode.layerId));
}

cv::dnn::Net NetBuilder::finish()
{
    FNet.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    FNet.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return FNet;
}

int64_t countFlops(cv::dnn::Net &aNet, const cv::dnn::MatShape &aInputShape)
{
    std::vector<int> lIds;
    std::vector<std::vector<cv::dnn::MatShape>> lIn, lOut;
    aNet.getLayersShapes(aInputShape, lIds, lIn, lOut);
    int64_t lFlops = 0;
    for (size_t i = 0; i < lIds.size(); ++i) {
        const cv::Ptr<cv::dnn::Layer> lLayer = aNet.getLayer(lIds[i]);
        if ((lLayer->type != "Convolution" && lLayer->type != "InnerProduct") || lLayer->blobs.empty() || lOut[i].empty())
            continue;
        // Every weight is used once per output position: H × W for a conv, once for a dense layer.
        const cv::dnn::MatShape &lShape = lOut[i].front();
        const int64_t lPositions = lLayer->type == "Convolution" && lShape.size() == 4 ? int64_t{lShape[2]} * lShape[3] : 1;
        lFlops += 2 * static_cast<int64_t>(lLayer->blobs[0].total()) * lPositions;
    }
    return lFlops;
}

}  // namespace quorvex::engine
