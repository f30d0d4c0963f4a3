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

// out1 = relu(conv0(x)); out_k = sepconv_k(relu(out1 + … + out_{k-1})); result relu(out1 + … + out4).
Node denseBlock(NetBuilder &aB, const WeightSet &aW, const std::string &aPrefix, Node aIn, bool aFirst)
{
    const std::string lConv0 = aPrefix + "/conv0";
    const Node lOut1 = aB.relu(
        lConv0 + "/relu",
        aFirst ? aB.conv(lConv0, aIn, ConvWeights::fromHWIO(aW.get(lConv0 + "/filters"), &aW.get(lConv0 + "/bias")),
                         {.stride = 2, .pad = Pad::same()})
               : separableConv(aB, aW, lConv0, aIn, 2));
    Node lSum = lOut1;
    for (int k = 1; k <= 3; ++k) {
        const std::string lName = aPrefix + "/conv" + std::to_string(k);
        const Node lOut = separableConv(aB, aW, lName, aB.relu(lName + "/in", lSum), 1);
        lSum = aB.add(lName + "/sum", lSum, lOut);
    }
    return aB.relu(aPrefix + "/out", lSum);
}

}  // namespace

std::shared_ptr<FaceNet> buildLandmarkNet(const WeightSet &aWeights)
{
    NetBuilder lB;
    // The first block's input is not activated: its relu-sum chain starts from conv0's own relu.
    Node x = lB.input(3, kInputSize, kInputSize);
    x = denseBlock(lB, aWeights, "dense0", x, true);
    x = denseBlock(lB, aWeights, "dense1", x, false);
    x = denseBlock(lB, aWeights, "dense2", x, false);
    x = denseBlock(lB, aWeights, "dense3", x, false);
    x = lB.avgPool("pool", x, 7, 2, Pad::valid());
    x = lB.dense("fc", x, aWeights.get("fc/weights", {256, 136}), &aWeights.get("fc/bias", {136}));
    lB.markOutput(x);
    return std::make_shared<FaceNet>(lB.finish(), kInputSize, kRemembered);
}

Landmarks68 landmarksInCrop(const NetOutput &aRaw, int aWidth, int aHeight)
{
    if (aRaw.size() != 136)
        throw ModelError("landmark network: 136 outputs expected");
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
