#include "runtime/Net.h"

#include "runtime/BlockedMaxPool.h"
#include "runtime/ConvMaxPool.h"
#include "runtime/ModelError.h"
#include "runtime/Threads.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>

namespace quorvex::engine {
namespace {

using dnnl::memory;
using Tag = memory::format_tag;
constexpr auto kF32 = memory::data_type::f32;

const dnnl::engine &CpuEngine()
{
    static const dnnl::engine sEngine = [] {
        // No profiler listens: registering every generated kernel with one only slows start-up.
        dnnl_set_jit_profiling_flags(0);
        return dnnl::engine(dnnl::engine::kind::cpu, 0);
    }();
    return sEngine;
}

memory::dims ToDims(const std::vector<int64_t> &aDims)
{
    return {aDims.begin(), aDims.end()};
}

memory::desc AnyDesc(const memory::dims &aDims)
{
    return {aDims, kF32, Tag::any};
}

memory::desc PlainDesc(const memory::dims &aDims)
{
    return {aDims, kF32, aDims.size() == 4 ? Tag::nchw : Tag::nc};
}

// The format tag of a 4-D activation layout, to lay out a larger tensor the same way.
Tag LayoutTag(const memory::desc &aDesc)
{
    for (Tag lTag : {Tag::nchw, Tag::nhwc, Tag::nChw8c, Tag::nChw16c})
        if (memory::desc(aDesc.dims(), kF32, lTag) == aDesc)
            return lTag;
    throw ModelError("network runtime: unexpected activation layout");
}

struct Eltwise {
    dnnl::algorithm algorithm;
    float alpha, beta;
};

Eltwise EltwiseOf(const LayerSpec &aLayer)
{
    switch (aLayer.activation) {
    case Activation::Relu: return {dnnl::algorithm::eltwise_relu, 0.0f, 0.0f};
    case Activation::Relu6: return {dnnl::algorithm::eltwise_clip, 0.0f, 6.0f};
    case Activation::LeakyRelu: return {dnnl::algorithm::eltwise_relu, aLayer.slope, 0.0f};
    case Activation::None: break;
    }
    throw ModelError(aLayer.name + ": no activation");
}

int64_t ConvFlops(const LayerSpec &aLayer)
{
    return 2 * static_cast<int64_t>(aLayer.filters.total()) * aLayer.dims[2] * aLayer.dims[3];
}

// A planned buffer: the steps from its first use to its last, its size and its place in the block.
struct BufferLife {
    size_t first, last, bytes, offset;
};

constexpr size_t kBufferAlignment = 64;

bool LiveTogether(const BufferLife &aA, const BufferLife &aB)
{
    return aA.first <= aB.last && aB.first <= aA.last;
}

// Sets each buffer's offset, the largest first, at the lowest place clear of the buffers placed before it
// that live at the same time; returns the block's size.
size_t PackBuffers(std::vector<BufferLife> &aLives)
{
    std::vector<size_t> lOrder(aLives.size());
    for (size_t i = 0; i < lOrder.size(); ++i)
        lOrder[i] = i;
    std::stable_sort(lOrder.begin(), lOrder.end(),
                     [&](size_t aA, size_t aB) { return aLives[aA].bytes > aLives[aB].bytes; });
    size_t lTotal = 0;
    for (size_t lPlaced = 0; lPlaced < lOrder.size(); ++lPlaced) {
        BufferLife &lLife = aLives[lOrder[lPlaced]];
        std::vector<std::pair<size_t, size_t>> lTaken;
        for (size_t j = 0; j < lPlaced; ++j) {
            const BufferLife &lOther = aLives[lOrder[j]];
            if (LiveTogether(lLife, lOther))
                lTaken.emplace_back(lOther.offset, lOther.offset + lOther.bytes);
        }
        std::sort(lTaken.begin(), lTaken.end());
        lLife.offset = 0;
        for (const auto &[lStart, lStop] : lTaken) {
            if (lLife.offset + lLife.bytes <= lStart)
                break;
            lLife.offset = std::max(lLife.offset, lStop);
        }
        lTotal = std::max(lTotal, lLife.offset + lLife.bytes);
    }
    return lTotal;
}

}  // namespace

// Turns the graph into steps, layer by layer, in the graph's order.
class Net::Compiler {
public:
    Compiler(const NetGraph &aGraph, Net &aNet)
        : FGraph(aGraph), FNet(aNet), FEngine(CpuEngine()), FWeightStream(FEngine)
    {
        const size_t lCount = aGraph.layers.size();
        FValues.resize(lCount);
        FAlias.resize(lCount);
        FFused.assign(lCount, -1);
        FSumInto.assign(lCount, -1);
        FPooled.assign(lCount, -1);
        for (size_t i = 0; i < lCount; ++i)
            FAlias[i] = static_cast<int>(i);
        PlanFusion();
    }

    void Run()
    {
        for (size_t i = 0; i < FGraph.layers.size(); ++i)
            if (FAlias[i] == static_cast<int>(i))
                Compile(static_cast<int>(i));
        std::vector<memory> lOutputs;
        for (int lOutput : FGraph.outputs) {
            // The output's own shape: a pool run with its conv holds the pool's shape under the conv's index.
            const std::vector<int64_t> &lDims = Layer(lOutput).dims;
            lOutputs.push_back(ValueAs(lOutput, PlainDesc(ToDims(lDims))));
        }
        PlaceBuffers(lOutputs);
        for (size_t i = 0; i < lOutputs.size(); ++i) {
            const std::vector<int64_t> &lDims = Layer(FGraph.outputs[i]).dims;
            const std::vector<int> lSizes(lDims.begin(), lDims.end());
            FNet.FOutputs.emplace_back(static_cast<int>(lSizes.size()), lSizes.data(), CV_32F,
                                       lOutputs[i].get_data_handle());
        }
        FWeightStream.wait();
        if (FScratchpadBytes > 0) {
            FNet.FScratchpad =
                memory({{static_cast<memory::dim>(FScratchpadBytes)}, memory::data_type::u8, Tag::x}, FEngine);
            for (size_t lStep : FScratchpadUsers)
                FNet.FSteps[lStep].args[DNNL_ARG_SCRATCHPAD] = FNet.FScratchpad;
        }
    }

private:
    // A buffer for a layer's result, placed with the others by PlaceBuffers once every step is known. A
    // blocked layout with padded channels gets memory of its own: oneDNN relies on its padding staying zero.
    memory NewBuffer(const memory::desc &aDesc)
    {
        const dnnl_memory_desc_t &lData = aDesc.data;
        if (!std::equal(lData.dims, lData.dims + lData.ndims, lData.padded_dims))
            return memory(aDesc, FEngine);
        memory lBuffer(aDesc, FEngine, DNNL_MEMORY_NONE);
        FPlanned.push_back(lBuffer);
        return lBuffer;
    }

    // The planned buffers laid out in one block. Each lives from the first step that uses it to the last (an
    // output to the end: the caller reads it after the pass); buffers whose lives overlap never share bytes,
    // the others may. One buffer per layer result had SSD page in about 100 MB on its first pass.
    void PlaceBuffers(const std::vector<memory> &aOutputs)
    {
        const size_t lEnd = FNet.FSteps.size();
        std::vector<BufferLife> lLives(FPlanned.size(), BufferLife{lEnd, 0, 0, 0});
        std::unordered_map<dnnl_memory_t, size_t> lIndex;
        for (size_t i = 0; i < FPlanned.size(); ++i) {
            lIndex.emplace(FPlanned[i].get(), i);
            lLives[i].bytes =
                (FPlanned[i].get_desc().get_size() + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
        }
        auto lUse = [&](const memory &aMemory, size_t aFirst, size_t aLast) {
            if (const auto lIt = lIndex.find(aMemory.get()); lIt != lIndex.end()) {
                lLives[lIt->second].first = std::min(lLives[lIt->second].first, aFirst);
                lLives[lIt->second].last = std::max(lLives[lIt->second].last, aLast);
            }
        };
        for (size_t lStep = 0; lStep < lEnd; ++lStep)
            for (const auto &lArg : FNet.FSteps[lStep].args)
                lUse(lArg.second, lStep, lStep);
        for (const memory &lOutput : aOutputs)
            lUse(lOutput, lEnd, lEnd);
        const size_t lTotal = PackBuffers(lLives);
        if (lTotal == 0)
            return;
        FNet.FBuffers = memory({{static_cast<memory::dim>(lTotal)}, memory::data_type::u8, Tag::x}, FEngine);
        auto *lBase = static_cast<std::byte *>(FNet.FBuffers.get_data_handle());
        for (size_t i = 0; i < FPlanned.size(); ++i)
            FPlanned[i].set_data_handle(lBase + lLives[i].offset);
    }

    // A sum whose one input is a conv used only there accumulates that conv into the other input's buffer
    // (oneDNN's sum post-op) when nothing reads that buffer later; an activation right after a conv or sum,
    // the only user of its result, runs as that primitive's post-op.
    void PlanFusion()
    {
        std::vector<int> lUsers(FGraph.layers.size(), 0);
        for (const LayerSpec &lLayer : FGraph.layers)
            for (int lInput : lLayer.inputs)
                ++lUsers[static_cast<size_t>(lInput)];
        for (int lOutput : FGraph.outputs)
            ++lUsers[static_cast<size_t>(lOutput)];
        for (size_t i = 0; i < FGraph.layers.size(); ++i) {
            const LayerSpec &lLayer = FGraph.layers[i];
            if (lLayer.kind == LayerSpec::Kind::Add) {
                PlanSum(static_cast<int>(i), lUsers);
                continue;
            }
            if (lLayer.kind != LayerSpec::Kind::Activation)
                continue;
            const size_t lProducer = static_cast<size_t>(lLayer.inputs[0]);
            const LayerSpec::Kind lKind = FGraph.layers[lProducer].kind;
            const size_t lRoot = static_cast<size_t>(FAlias[lProducer]);
            if ((lKind == LayerSpec::Kind::Conv || lKind == LayerSpec::Kind::Add) && lUsers[lProducer] == 1 &&
                FFused[lRoot] < 0) {
                FFused[lRoot] = static_cast<int>(i);
                FAlias[i] = static_cast<int>(lRoot);
            }
        }
        for (size_t i = 0; i < FGraph.layers.size(); ++i)
            if (FGraph.layers[i].kind == LayerSpec::Kind::MaxPool)
                PlanConvPool(static_cast<int>(i), lUsers);
    }

    // A 2 × 2 / 2 max pool right after a conv over the net's input (through the conv's fused activation), the
    // conv's only user, runs with it as one ConvMaxPool pass where the shapes suit that kernel.
    void PlanConvPool(int aPool, const std::vector<int> &aUsers)
    {
        const int lProducer = Layer(aPool).inputs[0];
        const int lConv = FAlias[static_cast<size_t>(lProducer)];
        if (Layer(lConv).kind != LayerSpec::Kind::Conv || aUsers[static_cast<size_t>(lProducer)] != 1 ||
            aUsers[static_cast<size_t>(lConv)] != 1 || FSumInto[static_cast<size_t>(lConv)] >= 0 ||
            !ConvMaxPoolSuits(Layer(lConv), Layer(aPool)))
            return;
        // Max pooling commutes with a monotone activation only.
        const int lFused = FFused[static_cast<size_t>(lConv)];
        if (lFused >= 0 && Layer(lFused).activation == Activation::LeakyRelu && Layer(lFused).slope < 0)
            return;
        FPooled[static_cast<size_t>(lConv)] = aPool;
        FAlias[static_cast<size_t>(aPool)] = lConv;
    }

    bool ConvMaxPoolSuits(const LayerSpec &aConv, const LayerSpec &aPool) const
    {
        const Window &lC = aConv.window, &lP = aPool.window;
        const bool lUnpadded = lC.padTop == 0 && lC.padLeft == 0 && lC.padBottom == 0 && lC.padRight == 0 &&
                               lP.padTop == 0 && lP.padLeft == 0 && lP.padBottom == 0 && lP.padRight == 0;
        return lUnpadded && Layer(aConv.inputs[0]).kind == LayerSpec::Kind::Input && aConv.groups == 1 &&
               lC.stride == 1 && lP.kernelH == 2 && lP.kernelW == 2 && lP.stride == 2 &&
               ConvMaxPoolFits(aConv.filters.size[2], aConv.dims[1], lC.kernelH, lC.kernelW, aPool.dims[3]);
    }

    // The input (the layer, not the caller's blob) and a zero-padded copy, whose border no pass rewrites, are
    // never sum targets.
    void PlanSum(int aAdd, const std::vector<int> &aUsers)
    {
        const LayerSpec &lAdd = Layer(aAdd);
        for (size_t lSide = 0; lSide < 2; ++lSide) {
            const int lConv = lAdd.inputs[lSide], lOther = lAdd.inputs[1 - lSide];
            const int lBuffer = BufferOf(lOther);
            const bool lFits = Layer(lConv).kind == LayerSpec::Kind::Conv && aUsers[static_cast<size_t>(lConv)] == 1 &&
                               FFused[static_cast<size_t>(lConv)] < 0 && Layer(lOther).dims == lAdd.dims &&
                               lBuffer > 0 && lBuffer < lConv && Layer(lBuffer).kind != LayerSpec::Kind::ZeroPad &&
                               BufferFreeAfter(lBuffer, lConv, aAdd);
            if (lFits) {
                FSumInto[static_cast<size_t>(lConv)] = lBuffer;
                FAlias[static_cast<size_t>(aAdd)] = lConv;
                return;
            }
        }
    }

    // The layer whose memory holds aLayer's result (a conv summed into a buffer shares it).
    int BufferOf(int aLayer) const
    {
        int lRoot = FAlias[static_cast<size_t>(aLayer)];
        while (FSumInto[static_cast<size_t>(lRoot)] >= 0)
            lRoot = FSumInto[static_cast<size_t>(lRoot)];
        return lRoot;
    }

    // Whether aBuffer may be overwritten by aConv: no layer from aConv on reads it but aAdd, nor is it an output.
    bool BufferFreeAfter(int aBuffer, int aConv, int aAdd) const
    {
        for (size_t j = static_cast<size_t>(aConv); j < FGraph.layers.size(); ++j)
            if (static_cast<int>(j) != aAdd)
                for (int lInput : FGraph.layers[j].inputs)
                    if (BufferOf(lInput) == aBuffer)
                        return false;
        return std::none_of(FGraph.outputs.begin(), FGraph.outputs.end(),
                            [&](int aOutput) { return BufferOf(aOutput) == aBuffer; });
    }

    const LayerSpec &Layer(int aIndex) const { return FGraph.layers[static_cast<size_t>(aIndex)]; }
    const memory &Value(int aLayer) const { return FValues[static_cast<size_t>(FAlias[static_cast<size_t>(aLayer)])]; }

    dnnl::primitive_attr Attributes(int aLayer) const
    {
        dnnl::primitive_attr lAttr;
        lAttr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        if (aLayer < 0)
            return lAttr;
        dnnl::post_ops lOps;
        if (FSumInto[static_cast<size_t>(aLayer)] >= 0)
            lOps.append_sum(1.0f);
        if (const int lFused = FFused[static_cast<size_t>(aLayer)]; lFused >= 0) {
            const Eltwise lE = EltwiseOf(Layer(lFused));
            lOps.append_eltwise(1.0f, lE.algorithm, lE.alpha, lE.beta);
        }
        lAttr.set_post_ops(lOps);
        return lAttr;
    }

    template <typename TPrimitive>
    void AddStep(const typename TPrimitive::primitive_desc &aDesc, std::unordered_map<int, memory> aArgs)
    {
        const size_t lScratch = aDesc.scratchpad_desc().get_size();
        if (lScratch > 0) {
            FScratchpadBytes = std::max(FScratchpadBytes, lScratch);
            FScratchpadUsers.push_back(FNet.FSteps.size());
        }
        FNet.FSteps.push_back({TPrimitive(aDesc), std::move(aArgs), {}});
    }

    // A step of our own kernel from aSrc to aDst, which it reads at the pass (the buffer plan may move them). Its
    // args name the two only for PlaceBuffers: Forward runs the kernel.
    void AddKernelStep(const memory &aSrc, const memory &aDst, std::function<void(const float *, float *)> aKernel)
    {
        FNet.FSteps.push_back({{}, {{DNNL_ARG_SRC, aSrc}, {DNNL_ARG_DST, aDst}}, [aSrc, aDst, aKernel] {
                                   aKernel(static_cast<const float *>(aSrc.get_data_handle()),
                                           static_cast<float *>(aDst.get_data_handle()));
                               }});
    }

    void AddReorder(const memory &aFrom, const memory &aTo)
    {
        AddStep<dnnl::reorder>(dnnl::reorder::primitive_desc(aFrom, aTo, Attributes(-1)),
                               {{DNNL_ARG_FROM, aFrom}, {DNNL_ARG_TO, aTo}});
    }

    // aLayer's result in the layout aWant, reordered once when it is held in another layout.
    memory ValueAs(int aLayer, const memory::desc &aWant)
    {
        const memory &lHeld = Value(aLayer);
        if (lHeld.get_desc() == aWant)
            return lHeld;
        for (const auto &[lLayer, lCopy] : FCopies)
            if (lLayer == FAlias[static_cast<size_t>(aLayer)] && lCopy.get_desc() == aWant)
                return lCopy;
        const memory lCopy = NewBuffer(aWant);
        AddReorder(lHeld, lCopy);
        FCopies.emplace_back(FAlias[static_cast<size_t>(aLayer)], lCopy);
        return lCopy;
    }

    // Weights in the layout a primitive chose, reordered from the plain copy once, now; aScale (one per output
    // channel, the leading dimensions) multiplies them on the way when it is not empty.
    memory Weights(const memory::desc &aPlain, const void *aData, const memory::desc &aChosen,
                   const std::vector<float> &aScale = {})
    {
        memory lPlain(aPlain, FEngine, const_cast<void *>(aData));
        memory lChosen(aChosen, FEngine);
        dnnl::primitive_attr lAttr;
        if (!aScale.empty())
            lAttr.set_output_scales(aPlain.dims().size() == 5 ? 0b11 : 0b1, aScale);
        dnnl::reorder(dnnl::reorder::primitive_desc(lPlain, lChosen, lAttr)).execute(FWeightStream, lPlain, lChosen);
        FWeightStream.wait();
        return lChosen;
    }

    memory Bias(const std::vector<float> &aBias)
    {
        memory lBias({{static_cast<memory::dim>(aBias.size())}, kF32, Tag::x}, FEngine);
        std::memcpy(lBias.get_data_handle(), aBias.data(), aBias.size() * sizeof(float));
        return lBias;
    }

    void SetValue(int aLayer, memory aValue) { FValues[static_cast<size_t>(aLayer)] = std::move(aValue); }

    void Compile(int aLayer)
    {
        const LayerSpec &lLayer = Layer(aLayer);
        switch (lLayer.kind) {
        case LayerSpec::Kind::Input:
            FNet.FInputDims = lLayer.dims;
            FNet.FInput = memory(PlainDesc(ToDims(lLayer.dims)), FEngine, DNNL_MEMORY_NONE);
            SetValue(aLayer, FNet.FInput);
            break;
        case LayerSpec::Kind::Conv:
            if (FPooled[static_cast<size_t>(aLayer)] >= 0)
                CompileConvMaxPool(aLayer);
            else
                CompileConv(aLayer);
            break;
        case LayerSpec::Kind::Activation: CompileActivation(aLayer); break;
        case LayerSpec::Kind::MaxPool:
        case LayerSpec::Kind::AvgPool: CompilePool(aLayer); break;
        case LayerSpec::Kind::Add: CompileAdd(aLayer); break;
        case LayerSpec::Kind::ZeroPad: CompileZeroPad(aLayer); break;
        case LayerSpec::Kind::Dense: CompileDense(aLayer); break;
        }
    }

    void CompileConv(int aLayer)
    {
        const LayerSpec &lLayer = Layer(aLayer);
        const LayerSpec &lIn = Layer(lLayer.inputs[0]);
        const cv::Mat &lF = lLayer.filters;
        // TF's HWIO filters, [kh, kw, C, 1] when depthwise: oneDNN reads them in that layout.
        const memory::dim lGroups = lLayer.groups, lKh = lF.size[0], lKw = lF.size[1],
                          lInPerGroup = lF.size[2] / lGroups;
        const memory::dim lOut = lF.size[3] * lGroups;
        const memory::desc lPlainWeights =
            lGroups == 1 ? memory::desc({lOut, lInPerGroup, lKh, lKw}, kF32, Tag::hwio)
                         : memory::desc({lGroups, lOut / lGroups, lInPerGroup, lKh, lKw}, kF32, Tag::hwigo);
        const Window &lW = lLayer.window;
        const memory::desc lBias({lOut}, kF32, Tag::x);
        // A conv summed into a buffer writes there, in that buffer's layout.
        const int lSumInto = FSumInto[static_cast<size_t>(aLayer)];
        const dnnl::convolution_forward::desc lDesc(
            dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, AnyDesc(ToDims(lIn.dims)),
            AnyDesc(lPlainWeights.dims()), lBias,
            lSumInto >= 0 ? Value(lSumInto).get_desc() : AnyDesc(ToDims(lLayer.dims)), {lW.stride, lW.stride},
            {lW.padTop, lW.padLeft}, {lW.padBottom, lW.padRight});
        const dnnl::convolution_forward::primitive_desc lPd(lDesc, Attributes(aLayer), FEngine);
        const memory lSrc = ValueAs(lLayer.inputs[0], lPd.src_desc());
        const memory lDst = lSumInto >= 0 ? Value(lSumInto) : NewBuffer(lPd.dst_desc());
        AddStep<dnnl::convolution_forward>(
            lPd, {{DNNL_ARG_SRC, lSrc},
                  {DNNL_ARG_WEIGHTS, Weights(lPlainWeights, lF.ptr<float>(), lPd.weights_desc(), lLayer.scale)},
                  {DNNL_ARG_BIAS, Bias(lLayer.bias)},
                  {DNNL_ARG_DST, lDst}});
        SetValue(aLayer, lDst);
        FNet.FFlops += ConvFlops(lLayer);
    }

    void CompileConvMaxPool(int aLayer)
    {
        const LayerSpec &lConv = Layer(aLayer);
        const std::vector<int64_t> &lInDims = Layer(lConv.inputs[0]).dims;
        const std::vector<int64_t> &lOutDims = Layer(FPooled[static_cast<size_t>(aLayer)]).dims;
        const memory lSrc = Value(lConv.inputs[0]);
        const memory lDst = NewBuffer({ToDims(lOutDims), kF32, Tag::nChw8c});
        const int lFused = FFused[static_cast<size_t>(aLayer)];
        const PooledActivation lActivation =
            lFused < 0 ? PooledActivation{} : PooledActivation{Layer(lFused).activation, Layer(lFused).slope};
        auto lFilter =
            std::make_shared<const PooledConvFilter>(PackPooledConvFilter(lConv.filters, lConv.scale, lConv.bias));
        AddKernelStep(lSrc, lDst, [lInDims, lOutDims, lFilter, lActivation](const float *aIn, float *aOut) {
            ConvMaxPool(aIn, lInDims[2], lInDims[3], *lFilter, lActivation, aOut, lOutDims[2], lOutDims[3]);
        });
        SetValue(aLayer, lDst);
        FNet.FFlops += ConvFlops(lConv);
    }

    void CompileActivation(int aLayer)
    {
        const LayerSpec &lLayer = Layer(aLayer);
        const memory lSrc = Value(lLayer.inputs[0]);
        const Eltwise lE = EltwiseOf(lLayer);
        const dnnl::eltwise_forward::desc lDesc(dnnl::prop_kind::forward_inference, lE.algorithm, lSrc.get_desc(),
                                                lE.alpha, lE.beta);
        const dnnl::eltwise_forward::primitive_desc lPd(lDesc, Attributes(-1), FEngine);
        const memory lDst = NewBuffer(lPd.dst_desc());
        AddStep<dnnl::eltwise_forward>(lPd, {{DNNL_ARG_SRC, lSrc}, {DNNL_ARG_DST, lDst}});
        SetValue(aLayer, lDst);
    }

    void CompilePool(int aLayer)
    {
        const LayerSpec &lLayer = Layer(aLayer);
        const memory lSrc = Value(lLayer.inputs[0]);
        const Window &lW = lLayer.window;
        if (lLayer.kind == LayerSpec::Kind::MaxPool && BlockedMaxPoolAvailable() &&
            lSrc.get_desc() == memory::desc(lSrc.get_desc().dims(), kF32, Tag::nChw8c)) {
            CompileBlockedMaxPool(aLayer, lSrc);
            return;
        }
        const auto lAlgorithm = lLayer.kind == LayerSpec::Kind::MaxPool ? dnnl::algorithm::pooling_max
                                                                        : dnnl::algorithm::pooling_avg_exclude_padding;
        const dnnl::pooling_forward::desc lDesc(
            dnnl::prop_kind::forward_inference, lAlgorithm, lSrc.get_desc(), AnyDesc(ToDims(lLayer.dims)),
            {lW.stride, lW.stride}, {lW.kernelH, lW.kernelW}, {lW.padTop, lW.padLeft}, {lW.padBottom, lW.padRight});
        const dnnl::pooling_forward::primitive_desc lPd(lDesc, Attributes(-1), FEngine);
        const memory lDst = NewBuffer(lPd.dst_desc());
        AddStep<dnnl::pooling_forward>(lPd, {{DNNL_ARG_SRC, lSrc}, {DNNL_ARG_DST, lDst}});
        SetValue(aLayer, lDst);
    }

    void CompileBlockedMaxPool(int aLayer, const memory &aSrc)
    {
        const LayerSpec &lLayer = Layer(aLayer);
        const memory lDst = NewBuffer({ToDims(lLayer.dims), kF32, Tag::nChw8c});
        const memory::dims lIn = aSrc.get_desc().dims();
        const BlockedShape lInShape{lIn[1], lIn[2], lIn[3]};
        const BlockedShape lOutShape{lLayer.dims[1], lLayer.dims[2], lLayer.dims[3]};
        const Window lW = lLayer.window;
        AddKernelStep(aSrc, lDst, [lInShape, lOutShape, lW](const float *aIn, float *aOut) {
            BlockedMaxPool(aIn, lInShape, aOut, lOutShape, lW);
        });
        SetValue(aLayer, lDst);
    }

    // aLayer's result placed at aOffsets inside a zero tensor laid out as aTarget (a wider or larger view).
    memory Embedded(int aLayer, const memory::desc &aTarget, const memory::dims &aOffsets)
    {
        memory lTarget(aTarget, FEngine);
        std::memset(lTarget.get_data_handle(), 0, aTarget.get_size());
        const memory lSrc = Value(aLayer);
        const memory lView(aTarget.submemory_desc(lSrc.get_desc().dims(), aOffsets), FEngine,
                           lTarget.get_data_handle());
        AddReorder(lSrc, lView);
        return lTarget;
    }

    void CompileAdd(int aLayer)
    {
        const LayerSpec &lLayer = Layer(aLayer);
        const memory lA = Value(lLayer.inputs[0]);
        const memory::desc lADesc = lA.get_desc();
        const bool lNarrow = Layer(lLayer.inputs[1]).dims[1] != lLayer.dims[1];
        const memory lB =
            lNarrow ? Embedded(lLayer.inputs[1], lADesc, {0, 0, 0, 0}) : ValueAs(lLayer.inputs[1], lADesc);
        const dnnl::binary::desc lDesc(dnnl::algorithm::binary_add, lADesc, lADesc, lADesc);
        const dnnl::binary::primitive_desc lPd(lDesc, Attributes(aLayer), FEngine);
        const memory lDst = NewBuffer(lPd.dst_desc());
        AddStep<dnnl::binary>(lPd, {{DNNL_ARG_SRC_0, lA}, {DNNL_ARG_SRC_1, lB}, {DNNL_ARG_DST, lDst}});
        SetValue(aLayer, lDst);
    }

    void CompileZeroPad(int aLayer)
    {
        const LayerSpec &lLayer = Layer(aLayer);
        const memory::desc lTarget(ToDims(lLayer.dims), kF32, LayoutTag(Value(lLayer.inputs[0]).get_desc()));
        SetValue(aLayer, Embedded(lLayer.inputs[0], lTarget, {0, 0, lLayer.window.padTop, lLayer.window.padLeft}));
    }

    void CompileDense(int aLayer)
    {
        const LayerSpec &lLayer = Layer(aLayer);
        const LayerSpec &lIn = Layer(lLayer.inputs[0]);
        const memory::dim lOut = lLayer.dims[1];
        // TF's [in, out] matrix with in flattened as (h, w, c): hwio over a 4-D input.
        const memory::desc lPlainWeights =
            lIn.dims.size() == 4 ? memory::desc({lOut, lIn.dims[1], lIn.dims[2], lIn.dims[3]}, kF32, Tag::hwio)
                                 : memory::desc({lOut, lIn.dims[1]}, kF32, Tag::io);
        const memory::desc lBias({lOut}, kF32, Tag::x);
        const dnnl::inner_product_forward::desc lDesc(dnnl::prop_kind::forward_inference, AnyDesc(ToDims(lIn.dims)),
                                                      AnyDesc(lPlainWeights.dims()), lBias,
                                                      AnyDesc(ToDims(lLayer.dims)));
        const dnnl::inner_product_forward::primitive_desc lPd(lDesc, Attributes(aLayer), FEngine);
        const memory lSrc = ValueAs(lLayer.inputs[0], lPd.src_desc());
        const memory lDst = NewBuffer(lPd.dst_desc());
        AddStep<dnnl::inner_product_forward>(
            lPd, {{DNNL_ARG_SRC, lSrc},
                  {DNNL_ARG_WEIGHTS, Weights(lPlainWeights, lLayer.filters.ptr<float>(), lPd.weights_desc())},
                  {DNNL_ARG_BIAS, Bias(lLayer.bias)},
                  {DNNL_ARG_DST, lDst}});
        SetValue(aLayer, lDst);
        FNet.FFlops += 2 * static_cast<int64_t>(lLayer.filters.total());
    }

    const NetGraph &FGraph;
    Net &FNet;
    dnnl::engine FEngine;
    dnnl::stream FWeightStream;
    std::vector<memory> FValues;
    std::vector<int> FAlias;    // an activation fused into its producer shares the producer's result
    std::vector<int> FFused;    // the activation fused into a layer, or -1
    std::vector<int> FSumInto;  // a conv's sum target: the layer whose buffer it accumulates into, or -1
    std::vector<int> FPooled;   // the max pool run with a conv by ConvMaxPool, or -1
    std::vector<std::pair<int, memory>> FCopies;
    std::vector<memory> FPlanned;  // the buffers PlaceBuffers lays out
    size_t FScratchpadBytes = 0;
    std::vector<size_t> FScratchpadUsers;
};

Net::Net(const NetGraph &aGraph) : FStream(CpuEngine())
{
    ApplyEngineThreads();
    try {
        Compiler(aGraph, *this).Run();
    } catch (const dnnl::error &lError) {
        throw ModelError(std::string("network runtime: ") + lError.what());
    }
}

void Net::Forward(const cv::Mat &aInput, std::vector<cv::Mat> &aOutputs)
{
    const bool lShapeFits = aInput.type() == CV_32F && aInput.isContinuous() &&
                            aInput.dims == static_cast<int>(FInputDims.size()) &&
                            std::equal(FInputDims.begin(), FInputDims.end(), aInput.size.p);
    if (!lShapeFits)
        throw ModelError("network input has the wrong shape or type");
    ApplyEngineThreads();
    FInput.set_data_handle(const_cast<uchar *>(aInput.ptr()));
    for (Step &lStep : FSteps) {
        if (lStep.kernel)
            lStep.kernel();
        else
            lStep.primitive.execute(FStream, lStep.args);
    }
    FStream.wait();
    aOutputs = FOutputs;
}

}  // namespace quorvex::engine
