/*
 * Adds a depthwise conv and then a pointwise conv to the network being built, and returns the
 * second one's node without an activation, which is left to the caller.
 */
#include "nets/SeparableConv.h"

namespace quorvex::engine {

Node SeparableConv(NetBuilder &aBuilder, const WeightSet &aWeights, const std::string &aPrefix, Node aIn, int aStride,
                   Pad aPad)
{
    // Stride and padding act here alone; the 1 × 1 conv keeps the side.
    const Node lDepthwise = aBuilder.Conv(aPrefix + "/depthwise", aIn,
                                          ConvWeights::FromDepthwise(aWeights.Get(aPrefix + "/depthwise_filter")),
                                          {.stride = aStride, .pad = aPad});
    return aBuilder.Conv(
        aPrefix + "/pointwise", lDepthwise,
        ConvWeights::FromHWIO(aWeights.Get(aPrefix + "/pointwise_filter"), &aWeights.Get(aPrefix + "/bias")),
        {.stride = 1, .pad = Pad::Valid()});
}

}  // namespace quorvex::engine
