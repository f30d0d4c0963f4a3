/*
 * Assembles a convolutional network that turns a 112 × 112 three-channel crop into an age output
 * and a two-value gender output. Reduction blocks halve the picture, main blocks refine it at
 * constant size, and both add a shortcut around their convolutions. Each step takes the previous
 * node and looks up its weights by layer name, so the names must match the weight set. Both heads
 * read the same pooled features.
 */
#include "nets/AgeGenderNet.h"

#include "nets/SeparableConv.h"
#include "runtime/NetBuilder.h"

namespace quorvex::engine {
namespace {

// A crop and its mirror for each of the wrapper's ten faces, with room to spare.
constexpr size_t kRemembered = 48;
// The pooling at the end relies on this size; see the trace there.
constexpr int kInputSize = 112;

// The filters are stored as height, width, input, output and are converted here; the bias is
// fetched by name as well.
ConvWeights PlainConv(const WeightSet &aW, const std::string &aPrefix)
{
    return ConvWeights::FromHWIO(aW.Get(aPrefix + "/filters"), &aW.Get(aPrefix + "/bias"));
}

// sepconv, relu, sepconv, 3 × 3 stride-2 max pool, plus a 1 × 1 stride-2 conv of the block's input.
Node ReductionBlock(NetBuilder &aB, const WeightSet &aW, const std::string &aPrefix, Node aIn, bool aActivateInput)
{
    // The first block passes false because its input has just been through a relu; the later ones
    // take a raw sum.
    Node lOut = aActivateInput ? aB.Relu(aPrefix + "/in", aIn) : aIn;
    lOut = SeparableConv(aB, aW, aPrefix + "/separable_conv0", lOut, 1);
    lOut = SeparableConv(aB, aW, aPrefix + "/separable_conv1", aB.Relu(aPrefix + "/separable_conv0/relu", lOut), 1);
    lOut = aB.MaxPool(aPrefix + "/pool", lOut, 3, 2, Pad::Same());
    // Branches from aIn itself, not from the activated copy. Its stride and padding match the
    // pool's, so both paths shrink alike, 56 to 28 for instance, and can be added.
    const Node lShortcut = aB.Conv(aPrefix + "/expansion_conv", aIn, PlainConv(aW, aPrefix + "/expansion_conv"),
                                   {.stride = 2, .pad = Pad::Same()});
    return aB.Add(aPrefix + "/sum", lOut, lShortcut);
}

// Three relu + sepconv pairs, plus the block's input.
Node MainBlock(NetBuilder &aB, const WeightSet &aW, const std::string &aPrefix, Node aIn)
{
    // aIn is kept apart from lOut because the closing sum needs it unchanged.
    Node lOut = aIn;
    for (int k = 0; k < 3; ++k) {
        const std::string lName = aPrefix + "/separable_conv" + std::to_string(k);
        lOut = SeparableConv(aB, aW, lName, aB.Relu(lName + "/in", lOut), 1);
    }
    // Works without a projection only because nothing in the loop changes the size or channel
    // count.
    return aB.Add(aPrefix + "/sum", lOut, aIn);
}

}  // namespace

std::shared_ptr<FaceNet> BuildAgeGenderNet(const WeightSet &aWeights, NetKernels aKernels)
{
    NetBuilder lB;
    Node x = lB.Input(3, kInputSize, kInputSize);
    x = lB.Relu("entry_flow/conv_in/relu", lB.Conv("entry_flow/conv_in", x, PlainConv(aWeights, "entry_flow/conv_in"),
                                                   {.stride = 2, .pad = Pad::Same()}));
    x = ReductionBlock(lB, aWeights, "entry_flow/reduction_block_0", x, false);
    x = ReductionBlock(lB, aWeights, "entry_flow/reduction_block_1", x, true);
    x = MainBlock(lB, aWeights, "middle_flow/main_block_0", x);
    x = MainBlock(lB, aWeights, "middle_flow/main_block_1", x);
    x = ReductionBlock(lB, aWeights, "exit_flow/reduction_block", x, true);
    x = lB.Relu("exit_flow/separable_conv/relu", SeparableConv(lB, aWeights, "exit_flow/separable_conv", x, 1));
    // The side goes 112, 56, 28, 14, 7 through the first convolution and three reductions, so this
    // 7 × 7 window fits once and leaves one value per channel, the 512 inputs of the dense layers.
    const Node lPooled = lB.AvgPool("pool", x, 7, 2, Pad::Valid());
    lB.MarkOutput(
        lB.Dense("fc/age", lPooled, aWeights.Get("fc/age/weights", {512, 1}), &aWeights.Get("fc/age/bias", {1})));
    // Marked second, after age; readers that pick outputs by index depend on this order.
    lB.MarkOutput(lB.Dense("fc/gender", lPooled, aWeights.Get("fc/gender/weights", {512, 2}),
                           &aWeights.Get("fc/gender/bias", {2})));
    return std::make_shared<FaceNet>(lB.Finish(aKernels), kInputSize, kRemembered);
}

}  // namespace quorvex::engine
