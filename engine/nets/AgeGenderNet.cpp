#include "nets/AgeGenderNet.h"

#include "nets/SeparableConv.h"
#include "runtime/NetBuilder.h"

namespace quorvex::engine {
namespace {

// A crop and its mirror for each of the wrapper's ten faces, with room to spare.
constexpr size_t kRemembered = 48;
constexpr int kInputSize = 112;

ConvWeights plainConv(const WeightSet &aW, const std::string &aPrefix)
{
    return ConvWeights::fromHWIO(aW.get(aPrefix + "/filters"), &aW.get(aPrefix + "/bias"));
}

// sepconv, relu, sepconv, 3 × 3 stride-2 max pool, plus a 1 × 1 stride-2 conv of the block's input.
Node reductionBlock(NetBuilder &aB, const WeightSet &aW, const std::string &aPrefix, Node aIn, bool aActivateInput)
{
    Node lOut = aActivateInput ? aB.relu(aPrefix + "/in", aIn) : aIn;
    lOut = separableConv(aB, aW, aPrefix + "/separable_conv0", lOut, 1);
    lOut = separableConv(aB, aW, aPrefix + "/separable_conv1", aB.relu(aPrefix + "/separable_conv0/relu", lOut), 1);
    lOut = aB.maxPool(aPrefix + "/pool", lOut, 3, 2, Pad::same());
    const Node lShortcut = aB.conv(aPrefix + "/expansion_conv", aIn, plainConv(aW, aPrefix + "/expansion_conv"),
                                   {.stride = 2, .pad = Pad::same()});
    return aB.add(aPrefix + "/sum", lOut, lShortcut);
}

// Three relu + sepconv pairs, plus the block's input.
Node mainBlock(NetBuilder &aB, const WeightSet &aW, const std::string &aPrefix, Node aIn)
{
    Node lOut = aIn;
    for (int k = 0; k < 3; ++k) {
        const std::string lName = aPrefix + "/separable_conv" + std::to_string(k);
        lOut = separableConv(aB, aW, lName, aB.relu(lName + "/in", lOut), 1);
    }
    return aB.add(aPrefix + "/sum", lOut, aIn);
}

}  // namespace

std::shared_ptr<FaceNet> buildAgeGenderNet(const WeightSet &aWeights)
{
    NetBuilder lB;
    Node x = lB.input(3, kInputSize, kInputSize);
    x = lB.relu("entry_flow/conv_in/relu", lB.conv("entry_flow/conv_in", x, plainConv(aWeights, "entry_flow/conv_in"),
                                                   {.stride = 2, .pad = Pad::same()}));
    x = reductionBlock(lB, aWeights, "entry_flow/reduction_block_0", x, false);
    x = reductionBlock(lB, aWeights, "entry_flow/reduction_block_1", x, true);
    x = mainBlock(lB, aWeights, "middle_flow/main_block_0", x);
    x = mainBlock(lB, aWeights, "middle_flow/main_block_1", x);
    x = reductionBlock(lB, aWeights, "exit_flow/reduction_block", x, true);
    x = lB.relu("exit_flow/separable_conv/relu", separableConv(lB, aWeights, "exit_flow/separable_conv", x, 1));
    const Node lPooled = lB.avgPool("pool", x, 7, 2, Pad::valid());
    lB.markOutput(
        lB.dense("fc/age", lPooled, aWeights.get("fc/age/weights", {512, 1}), &aWeights.get("fc/age/bias", {1})));
    lB.markOutput(lB.dense("fc/gender", lPooled, aWeights.get("fc/gender/weights", {512, 2}),
                           &aWeights.get("fc/gender/bias", {2})));
    return std::make_shared<FaceNet>(lB.finish(), kInputSize, kRemembered);
}

}  // namespace quorvex::engine
