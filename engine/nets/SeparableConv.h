// TF's separable conv as the face networks store it (<prefix>/depthwise_filter, /pointwise_filter, /bias):
// a depthwise 3 × 3 conv without bias, then a 1 × 1 conv with the bias.
#pragma once

#include "runtime/NetBuilder.h"

#include <string>

namespace quorvex::engine {

Node SeparableConv(NetBuilder &aBuilder, const WeightSet &aWeights, const std::string &aPrefix, Node aIn, int aStride,
                   Pad aPad = Pad::Same());

}  // namespace quorvex::engine
