#include "runtime/Net.h"

#include "runtime/BlockedMaxPool.h"
#include "runtime/ConvMaxPool.h"
#include "runtime/ModelError.h"
#include "runtime/Threads.h"
#include "runtime/WeightCache.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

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

// aDescribe(src, weights, dst) made again with the layouts aFirst, its first description, chose.
template <typename TDescribe, typename TDescription>
std::function<dnnl::primitive_desc_base()> Again(TDescribe aDescribe, const TDescription &aFirst)
{
    return [aDescribe, lSrc = aFirst.src_desc(), lWeights = aFirst.weights_desc(), lDst = aFirst.dst_desc()] {
        return dnnl::primitive_desc_base(aDescribe(lSrc, lWeights, lDst));
    };
}

// Whether a net runs our own kernels where they fit: the one place that chooses between them and oneDNN's.
bool OwnKernels(NetKernels aKernels)
{
    return aKernels == NetKernels::Fastest && BlockedMaxPoolAvailable();
}

// Where an argument of a step lives in a run.
struct Slot {
    enum class Place {
        Shared,  // the net's weights or biases, read by every run
        Block,   // a layer's result in the run's block, at offset
        Own,     // a buffer of the run's own, zeroed once: a zero-padded copy or a layout with padded channels
        Within,  // a view into the Own slot base (the inner part of a zero-padded copy)
        Input,   // the caller's input
    };
    Place place = Place::Block;
    memory::desc desc;
    size_t offset = 0;
    size_t base = 0;
    memory shared;
};

// One step: a oneDNN primitive, described again for each thread count with the layouts chosen at build, or a
// kernel of our own from its DNNL_ARG_SRC slot to its DNNL_ARG_DST slot.
struct Step {
    std::function<dnnl::primitive_desc_base()> describe;
    std::function<void(const float *, float *)> kernel;
    std::vector<std::pair<int, size_t>> args;  // argument id, slot
};

// The steps' primitives for one thread count.
struct Program {
    std::vector<dnnl::primitive> primitives;  // one per step; empty for our kernels
    std::vector<bool> takesScratchpad;
    size_t scratchpadBytes = 0;
};

Program MakeProgram(const std::vector<dnnl::primitive_desc_base> &aDescriptions)
{
    Program lProgram;
    for (const dnnl::primitive_desc_base &lDescription : aDescriptions) {
        const bool lKernel = !lDescription;
        lProgram.primitives.push_back(lKernel ? dnnl::primitive() : dnnl::primitive(lDescription.get()));
        const size_t lScratch = lKernel ? 0 : lDescription.scratchpad_desc().get_size();
        lProgram.takesScratchpad.push_back(lScratch > 0);
        lProgram.scratchpadBytes = std::max(lProgram.scratchpadBytes, lScratch);
    }
    return lProgram;
}

}  // namespace

struct Net::Compiled {
    dnnl::engine engine;
    std::vector<Step> steps;
    std::vector<Slot> slots;
    size_t input = 0;
    std::vector<int64_t> inputDims;
    std::vector<size_t> outputs;  // slots, plain layouts
    size_t blockBytes = 0;
    int64_t flops = 0;

    // The primitives for aThreads threads, made on the calling thread when first asked for.
    std::shared_ptr<const Program> ProgramFor(int aThreads) const
    {
        std::lock_guard lLock(programsMutex);
        std::shared_ptr<const Program> &lProgram = programs[aThreads];
        if (!lProgram) {
            ApplyThreads(aThreads);
            std::vector<dnnl::primitive_desc_base> lDescriptions;
            for (const Step &lStep : steps)
                lDescriptions.push_back(lStep.describe ? lStep.describe() : dnnl::primitive_desc_base());
            lProgram = std::make_shared<const Program>(MakeProgram(lDescriptions));
        }
        return lProgram;
    }

    mutable std::mutex programsMutex;
    mutable std::map<int, std::shared_ptr<const Program>> programs;
    // The cache file the weights are mapped from, when they came from one.
    std::shared_ptr<const StoredWeights> storedWeights;
};

namespace {

// A cache file that does not fit the network it is named for (its blocks of other sizes, or of another count):
// the network is compiled again without it.
struct StaleCache {};

// Where the compiler's weights come from and go: the blocks of a cache file, in the order the compiler asks for
// them, or reordered afresh and kept for writing one.
struct WeightSource {
    const StoredWeights *stored = nullptr;
    size_t next = 0;
    std::vector<std::span<const std::byte>> kept;
};

}  // namespace

// Turns the graph into steps, layer by layer, in the graph's order.
class Net::Compiler {
public:
    Compiler(const NetGraph &aGraph, NetKernels aKernels, Compiled &aNet, WeightSource &aWeights)
        : FGraph(aGraph), FOwnKernels(OwnKernels(aKernels)), FNet(aNet), FWeights(aWeights), FEngine(CpuEngine()),
          FWeightStream(FEngine)
    {
        FNet.engine = FEngine;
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

    // Compiles the graph; returns the steps' descriptions for the calling thread's team size.
    std::vector<dnnl::primitive_desc_base> Run()
    {
        for (size_t i = 0; i < FGraph.layers.size(); ++i)
            if (FAlias[i] == static_cast<int>(i))
                Compile(static_cast<int>(i));
        for (int lOutput : FGraph.outputs) {
            // The output's own shape: a pool run with its conv holds the pool's shape under the conv's index.
            const std::vector<int64_t> &lDims = Layer(lOutput).dims;
            FNet.outputs.push_back(SlotOf(ValueAs(lOutput, PlainDesc(ToDims(lDims)))));
        }
        PlaceBuffers();
        FWeightStream.wait();
        if (FWeights.stored != nullptr && FWeights.next != FWeights.stored->Blocks().size())
            throw StaleCache{};
        return std::move(FDescriptions);
    }

private:
    // aBase: the Own slot a Within slot views.
    size_t AddSlot(const memory &aMemory, Slot::Place aPlace, size_t aBase = 0)
    {
        Slot lSlot;
        lSlot.place = aPlace;
        lSlot.desc = aMemory.get_desc();
        lSlot.base = aBase;
        if (aPlace == Slot::Place::Shared)
            lSlot.shared = aMemory;
        FSlotOf.emplace(aMemory.get(), FNet.slots.size());
        FRegistered.push_back(aMemory);
        FNet.slots.push_back(std::move(lSlot));
        return FNet.slots.size() - 1;
    }

    size_t SlotOf(const memory &aMemory) const { return FSlotOf.at(aMemory.get()); }

    // A buffer for a layer's result, placed with the others by PlaceBuffers once every step is known. A
    // blocked layout with padded channels gets memory of its own in each run: oneDNN relies on its padding
    // staying zero. Runs give the buffers their memory; here they only stand for it.
    memory NewBuffer(const memory::desc &aDesc)
    {
        const dnnl_memory_desc_t &lData = aDesc.data;
        const bool lPadded = !std::equal(lData.dims, lData.dims + lData.ndims, lData.padded_dims);
        memory lBuffer(aDesc, FEngine, DNNL_MEMORY_NONE);
        AddSlot(lBuffer, lPadded ? Slot::Place::Own : Slot::Place::Block);
        return lBuffer;
    }

    // The block's buffers laid out in one block. Each lives from the first step that uses it to the last (an
    // output to the end: the caller reads it after the pass); buffers whose lives overlap never share bytes,
    // the others may. One buffer per layer result had SSD page in about 100 MB on its first pass.
    void PlaceBuffers()
    {
        const size_t lEnd = FNet.steps.size();
        std::vector<size_t> lPlanned;
        std::vector<size_t> lLifeOf(FNet.slots.size(), 0);
        std::vector<BufferLife> lLives;
        for (size_t i = 0; i < FNet.slots.size(); ++i)
            if (FNet.slots[i].place == Slot::Place::Block) {
                lLifeOf[i] = lLives.size();
                lPlanned.push_back(i);
                const size_t lBytes = FNet.slots[i].desc.get_size();
                lLives.push_back({lEnd, 0, (lBytes + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment, 0});
            }
        auto lUse = [&](size_t aSlot, size_t aFirst, size_t aLast) {
            if (FNet.slots[aSlot].place != Slot::Place::Block)
                return;
            BufferLife &lLife = lLives[lLifeOf[aSlot]];
            lLife.first = std::min(lLife.first, aFirst);
            lLife.last = std::max(lLife.last, aLast);
        };
        for (size_t lStep = 0; lStep < lEnd; ++lStep)
            for (const auto &lArg : FNet.steps[lStep].args)
                lUse(lArg.second, lStep, lStep);
        for (size_t lOutput : FNet.outputs)
            lUse(lOutput, lEnd, lEnd);
        FNet.blockBytes = PackBuffers(lLives);
        for (size_t i = 0; i < lPlanned.size(); ++i)
            FNet.slots[lPlanned[i]].offset = lLives[i].offset;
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
        return FOwnKernels && lUnpadded && Layer(aConv.inputs[0]).kind == LayerSpec::Kind::Input && aConv.groups == 1 &&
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

    // A oneDNN step: aDescription made on this thread, and aDescribe, which makes it again for another thread
    // count with the same layouts.
    void AddStep(const dnnl::primitive_desc_base &aDescription, std::function<dnnl::primitive_desc_base()> aDescribe,
                 const std::unordered_map<int, memory> &aArgs)
    {
        Step lStep;
        lStep.describe = std::move(aDescribe);
        for (const auto &[lArg, lMemory] : aArgs)
            lStep.args.emplace_back(lArg, SlotOf(lMemory));
        FNet.steps.push_back(std::move(lStep));
        FDescriptions.push_back(aDescription);
    }

    // A step of our own kernel from aSrc to aDst; each run hands it the pointers of its own memories.
    void AddKernelStep(const memory &aSrc, const memory &aDst, std::function<void(const float *, float *)> aKernel)
    {
        Step lStep;
        lStep.kernel = std::move(aKernel);
        lStep.args = {{DNNL_ARG_SRC, SlotOf(aSrc)}, {DNNL_ARG_DST, SlotOf(aDst)}};
        FNet.steps.push_back(std::move(lStep));
        FDescriptions.emplace_back();
    }

    void AddReorder(const memory &aFrom, const memory &aTo)
    {
        const auto lDescribe = [lEngine = FEngine, lFrom = aFrom.get_desc(), lTo = aTo.get_desc(),
                                lAttr = Attributes(-1)]() -> dnnl::primitive_desc_base {
            return dnnl::reorder::primitive_desc(lEngine, lFrom, lEngine, lTo, lAttr);
        };
        AddStep(lDescribe(), lDescribe, {{DNNL_ARG_FROM, aFrom}, {DNNL_ARG_TO, aTo}});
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
    memory Weights(const memory::desc &aPlain, const LayerSpec &aLayer, const memory::desc &aChosen,
                   const std::vector<float> &aScale = {})
    {
        if (FWeights.stored != nullptr)
            return StoredWeightsBlock(aChosen);
        memory lPlain(aPlain, FEngine, FilterMat(aLayer).ptr<float>());
        memory lChosen(aChosen, FEngine);
        dnnl::primitive_attr lAttr;
        if (!aScale.empty())
            lAttr.set_output_scales(aPlain.dims().size() == 5 ? 0b11 : 0b1, aScale);
        dnnl::reorder(dnnl::reorder::primitive_desc(lPlain, lChosen, lAttr)).execute(FWeightStream, lPlain, lChosen);
        FWeightStream.wait();
        AddSlot(lChosen, Slot::Place::Shared);
        FWeights.kept.emplace_back(static_cast<const std::byte *>(lChosen.get_data_handle()), aChosen.get_size());
        return lChosen;
    }

    // The next block of the cache file, in the chosen layout already: read where it is mapped (oneDNN never
    // writes an inference primitive's weights).
    memory StoredWeightsBlock(const memory::desc &aChosen)
    {
        const std::vector<std::span<const std::byte>> &lBlocks = FWeights.stored->Blocks();
        if (FWeights.next >= lBlocks.size() || lBlocks[FWeights.next].size() != aChosen.get_size())
            throw StaleCache{};
        memory lStored(aChosen, FEngine, const_cast<std::byte *>(lBlocks[FWeights.next++].data()));
        AddSlot(lStored, Slot::Place::Shared);
        return lStored;
    }

    // The layer's filters with their values, decoded now where they were deferred (kept until the compiler ends).
    cv::Mat FilterMat(const LayerSpec &aLayer)
    {
        if (aLayer.filters.data != nullptr || aLayer.deferredFilters == nullptr)
            return aLayer.filters;
        std::vector<float> &lValues = FDecoded.emplace_back(aLayer.deferredFilters->decode());
        if (lValues.size() != aLayer.filters.total())
            throw ModelError(aLayer.name + ": deferred filters of another size");
        return cv::Mat(aLayer.filters.dims, aLayer.filters.size.p, CV_32F, lValues.data());
    }

    memory Bias(const std::vector<float> &aBias)
    {
        memory lBias({{static_cast<memory::dim>(aBias.size())}, kF32, Tag::x}, FEngine);
        std::memcpy(lBias.get_data_handle(), aBias.data(), aBias.size() * sizeof(float));
        AddSlot(lBias, Slot::Place::Shared);
        return lBias;
    }

    void SetValue(int aLayer, memory aValue) { FValues[static_cast<size_t>(aLayer)] = std::move(aValue); }

    void Compile(int aLayer)
    {
        const LayerSpec &lLayer = Layer(aLayer);
        switch (lLayer.kind) {
        case LayerSpec::Kind::Input: CompileInput(aLayer); break;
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

    void CompileInput(int aLayer)
    {
        FNet.inputDims = Layer(aLayer).dims;
        const memory lInput(PlainDesc(ToDims(FNet.inputDims)), FEngine, DNNL_MEMORY_NONE);
        FNet.input = AddSlot(lInput, Slot::Place::Input);
        SetValue(aLayer, lInput);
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
        const auto lDescribe = [lEngine = FEngine, lAttr = Attributes(aLayer), lBias,
                                lW](const memory::desc &aSrc, const memory::desc &aWeights, const memory::desc &aDst) {
            return dnnl::convolution_forward::primitive_desc({dnnl::prop_kind::forward_inference,
                                                              dnnl::algorithm::convolution_direct,
                                                              aSrc,
                                                              aWeights,
                                                              lBias,
                                                              aDst,
                                                              {lW.stride, lW.stride},
                                                              {lW.padTop, lW.padLeft},
                                                              {lW.padBottom, lW.padRight}},
                                                             lAttr, lEngine);
        };
        const auto lPd = lDescribe(AnyDesc(ToDims(lIn.dims)), AnyDesc(lPlainWeights.dims()),
                                   lSumInto >= 0 ? Value(lSumInto).get_desc() : AnyDesc(ToDims(lLayer.dims)));
        const memory lSrc = ValueAs(lLayer.inputs[0], lPd.src_desc());
        const memory lDst = lSumInto >= 0 ? Value(lSumInto) : NewBuffer(lPd.dst_desc());
        AddStep(lPd, Again(lDescribe, lPd),
                {{DNNL_ARG_SRC, lSrc},
                 {DNNL_ARG_WEIGHTS, Weights(lPlainWeights, lLayer, lPd.weights_desc(), lLayer.scale)},
                 {DNNL_ARG_BIAS, Bias(lLayer.bias)},
                 {DNNL_ARG_DST, lDst}});
        SetValue(aLayer, lDst);
        FNet.flops += ConvFlops(lLayer);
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
            std::make_shared<const PooledConvFilter>(PackPooledConvFilter(FilterMat(lConv), lConv.scale, lConv.bias));
        AddKernelStep(lSrc, lDst, [lInDims, lOutDims, lFilter, lActivation](const float *aIn, float *aOut) {
            ConvMaxPool(aIn, lInDims[2], lInDims[3], *lFilter, lActivation, aOut, lOutDims[2], lOutDims[3]);
        });
        SetValue(aLayer, lDst);
        FNet.flops += ConvFlops(lConv);
    }

    void CompileActivation(int aLayer)
    {
        const LayerSpec &lLayer = Layer(aLayer);
        const memory lSrc = Value(lLayer.inputs[0]);
        const Eltwise lE = EltwiseOf(lLayer);
        const auto lDescribe = [lEngine = FEngine, lAttr = Attributes(-1), lE,
                                lSrcDesc = lSrc.get_desc()]() -> dnnl::primitive_desc_base {
            return dnnl::eltwise_forward::primitive_desc(
                {dnnl::prop_kind::forward_inference, lE.algorithm, lSrcDesc, lE.alpha, lE.beta}, lAttr, lEngine);
        };
        const dnnl::primitive_desc_base lPd = lDescribe();
        const memory lDst = NewBuffer(lPd.dst_desc());
        AddStep(lPd, lDescribe, {{DNNL_ARG_SRC, lSrc}, {DNNL_ARG_DST, lDst}});
        SetValue(aLayer, lDst);
    }

    void CompilePool(int aLayer)
    {
        const LayerSpec &lLayer = Layer(aLayer);
        const memory lSrc = Value(lLayer.inputs[0]);
        const Window &lW = lLayer.window;
        if (lLayer.kind == LayerSpec::Kind::MaxPool && FOwnKernels &&
            lSrc.get_desc() == memory::desc(lSrc.get_desc().dims(), kF32, Tag::nChw8c)) {
            CompileBlockedMaxPool(aLayer, lSrc);
            return;
        }
        const auto lAlgorithm = lLayer.kind == LayerSpec::Kind::MaxPool ? dnnl::algorithm::pooling_max
                                                                        : dnnl::algorithm::pooling_avg_exclude_padding;
        const auto lDescribe = [lEngine = FEngine, lAttr = Attributes(-1), lAlgorithm, lW](const memory::desc &aSrc,
                                                                                           const memory::desc &aDst) {
            return dnnl::pooling_forward::primitive_desc({dnnl::prop_kind::forward_inference,
                                                          lAlgorithm,
                                                          aSrc,
                                                          aDst,
                                                          {lW.stride, lW.stride},
                                                          {lW.kernelH, lW.kernelW},
                                                          {lW.padTop, lW.padLeft},
                                                          {lW.padBottom, lW.padRight}},
                                                         lAttr, lEngine);
        };
        const auto lPd = lDescribe(lSrc.get_desc(), AnyDesc(ToDims(lLayer.dims)));
        const memory lDst = NewBuffer(lPd.dst_desc());
        AddStep(lPd,
                [lDescribe, lSrcDesc = lPd.src_desc(), lDstDesc = lPd.dst_desc()]() -> dnnl::primitive_desc_base {
                    return lDescribe(lSrcDesc, lDstDesc);
                },
                {{DNNL_ARG_SRC, lSrc}, {DNNL_ARG_DST, lDst}});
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
        const memory lTarget(aTarget, FEngine, DNNL_MEMORY_NONE);
        const size_t lTargetSlot = AddSlot(lTarget, Slot::Place::Own);
        const memory lSrc = Value(aLayer);
        const memory lView(aTarget.submemory_desc(lSrc.get_desc().dims(), aOffsets), FEngine, DNNL_MEMORY_NONE);
        AddSlot(lView, Slot::Place::Within, lTargetSlot);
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
        const auto lDescribe = [lEngine = FEngine, lAttr = Attributes(aLayer), lADesc]() -> dnnl::primitive_desc_base {
            return dnnl::binary::primitive_desc({dnnl::algorithm::binary_add, lADesc, lADesc, lADesc}, lAttr, lEngine);
        };
        const dnnl::primitive_desc_base lPd = lDescribe();
        const memory lDst = NewBuffer(lPd.dst_desc());
        AddStep(lPd, lDescribe, {{DNNL_ARG_SRC_0, lA}, {DNNL_ARG_SRC_1, lB}, {DNNL_ARG_DST, lDst}});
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
        const auto lDescribe = [lEngine = FEngine, lAttr = Attributes(aLayer), lBias](
                                   const memory::desc &aSrc, const memory::desc &aWeights, const memory::desc &aDst) {
            return dnnl::inner_product_forward::primitive_desc(
                {dnnl::prop_kind::forward_inference, aSrc, aWeights, lBias, aDst}, lAttr, lEngine);
        };
        const auto lPd =
            lDescribe(AnyDesc(ToDims(lIn.dims)), AnyDesc(lPlainWeights.dims()), AnyDesc(ToDims(lLayer.dims)));
        const memory lSrc = ValueAs(lLayer.inputs[0], lPd.src_desc());
        const memory lDst = NewBuffer(lPd.dst_desc());
        AddStep(lPd, Again(lDescribe, lPd),
                {{DNNL_ARG_SRC, lSrc},
                 {DNNL_ARG_WEIGHTS, Weights(lPlainWeights, lLayer, lPd.weights_desc())},
                 {DNNL_ARG_BIAS, Bias(lLayer.bias)},
                 {DNNL_ARG_DST, lDst}});
        SetValue(aLayer, lDst);
        FNet.flops += 2 * static_cast<int64_t>(lLayer.filters.total());
    }

    const NetGraph &FGraph;
    const bool FOwnKernels;
    Compiled &FNet;
    WeightSource &FWeights;
    dnnl::engine FEngine;
    dnnl::stream FWeightStream;
    std::vector<memory> FValues;
    std::vector<int> FAlias;    // an activation fused into its producer shares the producer's result
    std::vector<int> FFused;    // the activation fused into a layer, or -1
    std::vector<int> FSumInto;  // a conv's sum target: the layer whose buffer it accumulates into, or -1
    std::vector<int> FPooled;   // the max pool run with a conv by ConvMaxPool, or -1
    std::vector<std::pair<int, memory>> FCopies;
    std::unordered_map<dnnl_memory_t, size_t> FSlotOf;
    std::vector<memory> FRegistered;  // alive while compiling, so that no other memory takes a known address
    std::vector<dnnl::primitive_desc_base> FDescriptions;  // one per step, for this thread's team size
    std::deque<std::vector<float>> FDecoded;               // deferred filters decoded while compiling
};

namespace {

// Everything a network's weights in the runtime's layout depend on: the library's and oneDNN's versions, the
// instruction set oneDNN generates code for, the kernels and the thread count the layouts are chosen with, and the
// graph with every weight's value (deferred filters: what their stored values are).
CacheKey CacheKeyOf(const NetGraph &aGraph, NetKernels aKernels, int aThreads)
{
    Digest lDigest;
    lDigest.AddText("quorvex " QUORVEX_VERSION);
    const dnnl_version_t *lVersion = dnnl_version();
    lDigest.AddValue(lVersion->major);
    lDigest.AddValue(lVersion->minor);
    lDigest.AddValue(lVersion->patch);
    lDigest.AddText(lVersion->hash);
    lDigest.AddValue(dnnl::get_effective_cpu_isa());
    lDigest.AddValue(aKernels);
    lDigest.AddValue(aThreads);
    for (const LayerSpec &lLayer : aGraph.layers) {
        lDigest.AddValue(lLayer.kind);
        lDigest.Add(lLayer.inputs.data(), lLayer.inputs.size() * sizeof(int));
        lDigest.Add(lLayer.dims.data(), lLayer.dims.size() * sizeof(int64_t));
        lDigest.AddValue(lLayer.window);
        lDigest.AddValue(lLayer.groups);
        lDigest.AddValue(lLayer.activation);
        lDigest.AddValue(lLayer.slope);
        lDigest.Add(lLayer.bias.data(), lLayer.bias.size() * sizeof(float));
        lDigest.Add(lLayer.scale.data(), lLayer.scale.size() * sizeof(float));
        lDigest.Add(lLayer.filters.size.p, static_cast<size_t>(lLayer.filters.dims) * sizeof(int));
        // Deferred filters by what names their stored values: hashing the values would mean decoding them.
        if (lLayer.deferredFilters != nullptr)
            lDigest.AddValue(lLayer.deferredFilters->source);
        else if (!lLayer.filters.empty())
            lDigest.Add(lLayer.filters.ptr(), lLayer.filters.total() * lLayer.filters.elemSize());
    }
    lDigest.Add(aGraph.outputs.data(), aGraph.outputs.size() * sizeof(int));
    return lDigest.Key();
}

}  // namespace

Net::Net(const NetGraph &aGraph, NetKernels aKernels)
{
    // The descriptions made while compiling serve the build's thread count as they are.
    const int lThreads = EngineThreads();
    ApplyThreads(lThreads);
    const std::filesystem::path lCache = CacheFolder();
    const CacheKey lKey = lCache.empty() ? CacheKey{} : CacheKeyOf(aGraph, aKernels, lThreads);
    const auto lCompile = [&](std::shared_ptr<const StoredWeights> aStored) {
        auto lCompiled = std::make_shared<Compiled>();
        WeightSource lWeights{aStored.get(), 0, {}};
        const std::vector<dnnl::primitive_desc_base> lDescriptions =
            Compiler(aGraph, aKernels, *lCompiled, lWeights).Run();
        lCompiled->programs[lThreads] = std::make_shared<const Program>(MakeProgram(lDescriptions));
        lCompiled->storedWeights = std::move(aStored);
        if (lCompiled->storedWeights == nullptr && !lCache.empty())
            StoredWeights::Save(lCache, lKey, lWeights.kept);
        return lCompiled;
    };
    try {
        try {
            FCompiled = lCompile(lCache.empty() ? nullptr : StoredWeights::Open(lCache, lKey));
        } catch (const StaleCache &) {
            FCompiled = lCompile(nullptr);
        }
    } catch (const dnnl::error &lError) {
        throw ModelError(std::string("network runtime: ") + lError.what());
    }
}

int64_t Net::Flops() const
{
    return FCompiled->flops;
}

// A run's memories: one per slot of the net, each step's arguments, and the scratchpad of its program.
struct NetRun::Memories {
    dnnl::stream stream;
    dnnl::memory block;
    std::vector<dnnl::memory> slots;
    std::vector<std::unordered_map<int, dnnl::memory>> args;
    std::shared_ptr<const Program> program;
    dnnl::memory scratchpad;
    std::vector<cv::Mat> outputs;

    explicit Memories(const Net::Compiled &aNet) : stream(aNet.engine)
    {
        const dnnl::engine &lEngine = aNet.engine;
        if (aNet.blockBytes > 0)
            block = memory({{static_cast<memory::dim>(aNet.blockBytes)}, memory::data_type::u8, Tag::x}, lEngine);
        auto *lBase = static_cast<std::byte *>(block ? block.get_data_handle() : nullptr);
        for (const Slot &lSlot : aNet.slots)
            slots.push_back(Make(lSlot, lEngine, lBase));
        for (const Step &lStep : aNet.steps) {
            std::unordered_map<int, dnnl::memory> lArgs;
            for (const auto &[lArg, lSlot] : lStep.args)
                lArgs.emplace(lArg, slots[lSlot]);
            args.push_back(std::move(lArgs));
        }
        for (size_t lOutput : aNet.outputs) {
            const memory::dims lDims = aNet.slots[lOutput].desc.dims();
            const std::vector<int> lSizes(lDims.begin(), lDims.end());
            outputs.emplace_back(static_cast<int>(lSizes.size()), lSizes.data(), CV_32F,
                                 slots[lOutput].get_data_handle());
        }
    }

    dnnl::memory Make(const Slot &aSlot, const dnnl::engine &aEngine, std::byte *aBlock) const
    {
        switch (aSlot.place) {
        case Slot::Place::Shared: return memory(aSlot.desc, aEngine, aSlot.shared.get_data_handle());
        case Slot::Place::Block: return memory(aSlot.desc, aEngine, aBlock + aSlot.offset);
        case Slot::Place::Own: {
            memory lOwn(aSlot.desc, aEngine);
            std::memset(lOwn.get_data_handle(), 0, aSlot.desc.get_size());
            return lOwn;
        }
        case Slot::Place::Within: return memory(aSlot.desc, aEngine, slots.at(aSlot.base).get_data_handle());
        case Slot::Place::Input: break;
        }
        return memory(aSlot.desc, aEngine, DNNL_MEMORY_NONE);
    }

    void Use(std::shared_ptr<const Program> aProgram, const dnnl::engine &aEngine)
    {
        program = std::move(aProgram);
        scratchpad = program->scratchpadBytes == 0
                         ? memory()
                         : memory({{static_cast<memory::dim>(program->scratchpadBytes)}, memory::data_type::u8, Tag::x},
                                  aEngine);
        for (size_t i = 0; i < args.size(); ++i) {
            args[i].erase(DNNL_ARG_SCRATCHPAD);
            if (program->takesScratchpad[i])
                args[i].emplace(DNNL_ARG_SCRATCHPAD, scratchpad);
        }
    }
};

NetRun::NetRun(const Net &aNet, int aThreads)
    : FNet(aNet.FCompiled), FThreads(aThreads), FMemories(std::make_unique<Memories>(*FNet))
{
    FMemories->Use(FNet->ProgramFor(aThreads), FNet->engine);
}

NetRun::~NetRun() = default;
NetRun::NetRun(NetRun &&) noexcept = default;
NetRun &NetRun::operator=(NetRun &&) noexcept = default;

void NetRun::SetThreads(int aThreads)
{
    if (aThreads == FThreads)
        return;
    FMemories->Use(FNet->ProgramFor(aThreads), FNet->engine);
    FThreads = aThreads;
}

void NetRun::Forward(const cv::Mat &aInput, std::vector<cv::Mat> &aOutputs)
{
    const std::vector<int64_t> &lDims = FNet->inputDims;
    const bool lShapeFits = aInput.type() == CV_32F && aInput.isContinuous() &&
                            aInput.dims == static_cast<int>(lDims.size()) &&
                            std::equal(lDims.begin(), lDims.end(), aInput.size.p);
    if (!lShapeFits)
        throw ModelError("network input has the wrong shape or type");
    ApplyThreads(FThreads);
    Memories &lRun = *FMemories;
    lRun.slots[FNet->input].set_data_handle(const_cast<uchar *>(aInput.ptr()));
    for (size_t i = 0; i < FNet->steps.size(); ++i) {
        const Step &lStep = FNet->steps[i];
        if (lStep.kernel)
            lStep.kernel(static_cast<const float *>(lRun.args[i].at(DNNL_ARG_SRC).get_data_handle()),
                         static_cast<float *>(lRun.args[i].at(DNNL_ARG_DST).get_data_handle()));
        else
            lRun.program->primitives[i].execute(lRun.stream, lRun.args[i]);
    }
    lRun.stream.wait();
    aOutputs = lRun.outputs;
}

}  // namespace quorvex::engine
