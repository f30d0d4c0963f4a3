#include "nets/SeparableConv.h"

namespace quorvex::engine {

Node separableConv(NetBuilder &aBuilder, const WeightSet &aWeights, const std::string &aPrefix, Node aIn, int aStride,
                   Pad aPad)
{
    const Node lDepthwise = aBuilder.conv(aPrefix + "/depthwise", aIn,
                                          ConvWeights::fromDepthwise(aWeights.get(aPrefix + "/depthwise_filter")),
                                          {.stride = aStride, .pad = aPad});
    return aBuilder.conv(
        aPrefix + "/pointwise", lDepthwise,
        ConvWeights::fromHWIO(aWeights.get(aPrefix + "/pointwise_filter"), &aWeights.get(aPrefix + "/bias")),
        {.stride = 1, .pad = Pad::valid()});
}

}  // namespace quorvex::engine
