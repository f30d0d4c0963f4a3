/*
 * Builds the landmark network from its weights and turns its raw output into crop pixels. Four
 * dense blocks each halve the side, a pool reduces what is left to one cell and a dense layer
 * gives 68 x, y pairs. LandmarksInCrop then undoes the square padding and the scaling that were
 * applied to the crop on the way in.
 */
#include "nets/LandmarkNet.h"

#include "nets/SeparableConv.h"
#include "runtime/NetBuilder.h"
#include "runtime/ModelError.h"

#include <algorithm>
#include <cmath>

namespace quorvex::engine {
namespace {

// Two passes for each of the wrapper's ten faces, with room to spare.
constexpr size_t kRemembered = 48;
constexpr int kInputSize = 112;

// out1 = Relu(conv0(x)); out_k = sepconv_k(Relu(out1 + … + out_{k-1})); result Relu(out1 + … + out4).
Node DenseBlock(NetBuilder &aB, const WeightSet &aW, const std::string &aPrefix, Node aIn, bool aFirst)
{
    const std::string lConv0 = aPrefix + "/conv0";
    const Node lOut1 = aB.Relu(
        lConv0 + "/relu",
        aFirst ? aB.Conv(lConv0, aIn, ConvWeights::FromHWIO(aW.Get(lConv0 + "/filters"), &aW.Get(lConv0 + "/bias")),
                         {.stride = 2, .pad = Pad::Same()})
               : SeparableConv(aB, aW, lConv0, aIn, 2));
    // lSum holds the sum before activation, and each conv gets its own relu of it. Adding the
    // activated value instead would change the result.
    Node lSum = lOut1;
    for (int k = 1; k <= 3; ++k) {
        const std::string lName = aPrefix + "/conv" + std::to_string(k);
        const Node lOut = SeparableConv(aB, aW, lName, aB.Relu(lName + "/in", lSum), 1);
        lSum = aB.Add(lName + "/sum", lSum, lOut);
    }
    return aB.Relu(aPrefix + "/out", lSum);
}

}  // namespace

std::shared_ptr<FaceNet> BuildLandmarkNet(const WeightSet &aWeights, NetKernels aKernels)
{
    NetBuilder lB;
    // The first block's input is not activated: its relu-sum chain starts from conv0's own relu.
    Node x = lB.Input(3, kInputSize, kInputSize);
    x = DenseBlock(lB, aWeights, "dense0", x, true);
    x = DenseBlock(lB, aWeights, "dense1", x, false);
    x = DenseBlock(lB, aWeights, "dense2", x, false);
    x = DenseBlock(lB, aWeights, "dense3", x, false);
    // The blocks take the side from 112 through 56, 28 and 14 to 7, so the 7 × 7 pool leaves one
    // cell of 256 channels, the width fc expects.
    x = lB.AvgPool("pool", x, 7, 2, Pad::Valid());
    x = lB.Dense("fc", x, aWeights.Get("fc/weights", {256, 136}), &aWeights.Get("fc/bias", {136}));
    lB.MarkOutput(x);
    return std::make_shared<FaceNet>(lB.Finish(aKernels), kInputSize, kRemembered);
}

Landmarks68 LandmarksInCrop(const NetOutput &aRaw, int aWidth, int aHeight)
{
    if (aRaw.size() != 136)
        throw ModelError("landmark network: 136 outputs expected");
    // For a 100 × 50 crop the scale is 1.12, the scaled size 112 × 56 and lPadY 28. A raw y of 0.5
    // gives (56 - 28) / 56 = 0.5, so pixel 25. Nothing is clamped: a raw y of 0 gives -25. Both
    // sides must be positive.
    const double lScale = static_cast<double>(kInputSize) / std::max(aWidth, aHeight);
    const double lWidth = aWidth * lScale, lHeight = aHeight * lScale;
    const double lPadX = lWidth < lHeight ? (lHeight - lWidth) / 2 : 0;
    const double lPadY = lHeight < lWidth ? (lWidth - lHeight) / 2 : 0;
    Landmarks68 lMarks;
    for (size_t i = 0; i < 68; ++i) {
        const double lX = (aRaw[2 * i] * kInputSize - lPadX) / lWidth;
        const double lY = (aRaw[2 * i + 1] * kInputSize - lPadY) / lHeight;
        lMarks.points[i] = {lX * aWidth, lY * aHeight};
    }
    return lMarks;
}

}  // namespace quorvex::engine
