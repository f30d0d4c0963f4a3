#include "nets/RecognitionNet.h"

#include "runtime/NetBuilder.h"

namespace quorvex::engine {
namespace {

// A descriptor is asked for once per face; only a repeated call is saved.
constexpr size_t kRemembered = 4;
constexpr int kInputSize = 150;

// conv + bias followed by the per-channel scale layer, folded into one conv.
ConvWeights scaledConv(const WeightSet &aW, const std::string &aPrefix)
{
    ConvWeights lConv = ConvWeights::fromHWIO(aW.get(aPrefix + "/conv/filters"), &aW.get(aPrefix + "/conv/bias"));
    lConv.foldScale(aW.get(aPrefix + "/scale/weights").values, aW.get(aPrefix + "/scale/biases").values);
    return lConv;
}

// Spatial side after a VALID conv or pool.
int validSide(int aSide, int aKernel, int aStride)
{
    return (aSide - aKernel) / aStride + 1;
}

// A residual block: relu(x + conv2(relu(conv1(x)))).
Node residual(NetBuilder &aB, const WeightSet &aW, const std::string &aPrefix, Node aIn)
{
    Node lOut = aB.relu(aPrefix + "/conv1/relu", aB.conv(aPrefix + "/conv1", aIn, scaledConv(aW, aPrefix + "/conv1")));
    lOut = aB.conv(aPrefix + "/conv2", lOut, scaledConv(aW, aPrefix + "/conv2"));
    return aB.relu(aPrefix + "/relu", aB.add(aPrefix + "/sum", lOut, aIn));
}

// A down-sampling block: the main path is a 3 × 3 VALID stride-2 conv, the shortcut a 2 × 2 average pool
// with zero channels appended. Where the conv comes out one smaller than the pool, the reference appends a
// zero row and column to it. aSide is the input's side and becomes the output's.
Node residualDown(NetBuilder &aB, const WeightSet &aW, const std::string &aPrefix, Node aIn, int &aSide)
{
    Node lOut = aB.relu(aPrefix + "/conv1/relu", aB.conv(aPrefix + "/conv1", aIn, scaledConv(aW, aPrefix + "/conv1"),
                                                         {.stride = 2, .pad = Pad::valid()}));
    lOut = aB.conv(aPrefix + "/conv2", lOut, scaledConv(aW, aPrefix + "/conv2"));
    const int lConvSide = validSide(aSide, 3, 2);
    aSide = validSide(aSide, 2, 2);
    if (lConvSide != aSide)
        lOut = aB.zeroPad(aPrefix + "/pad", lOut, 0, aSide - lConvSide, 0, aSide - lConvSide);
    const Node lPooled = aB.avgPool(aPrefix + "/pool", aIn, 2, 2, Pad::valid());
    return aB.relu(aPrefix + "/relu", aB.add(aPrefix + "/sum", lOut, lPooled));
}

}  // namespace

std::shared_ptr<FaceNet> buildRecognitionNet(const WeightSet &aWeights)
{
    NetBuilder lB;
    Node x = lB.input(3, kInputSize, kInputSize);
    x = lB.relu("conv32_down/relu",
                lB.conv("conv32_down", x, scaledConv(aWeights, "conv32_down"), {.stride = 2, .pad = Pad::valid()}));
    x = lB.maxPool("conv32_down/pool", x, 3, 2, Pad::valid());
    int lSide = validSide(validSide(kInputSize, 7, 2), 3, 2);
    for (const char *lName : {"conv32_1", "conv32_2", "conv32_3"})
        x = residual(lB, aWeights, lName, x);
    x = residualDown(lB, aWeights, "conv64_down", x, lSide);
    for (const char *lName : {"conv64_1", "conv64_2", "conv64_3"})
        x = residual(lB, aWeights, lName, x);
    x = residualDown(lB, aWeights, "conv128_down", x, lSide);
    for (const char *lName : {"conv128_1", "conv128_2"})
        x = residual(lB, aWeights, lName, x);
    x = residualDown(lB, aWeights, "conv256_down", x, lSide);
    for (const char *lName : {"conv256_1", "conv256_2"})
        x = residual(lB, aWeights, lName, x);
    x = residualDown(lB, aWeights, "conv256_down_out", x, lSide);
    x = lB.globalAvgPool("mean", x);
    x = lB.dense("fc", x, aWeights.get("fc", {256, 128}));
    lB.markOutput(x);
    return std::make_shared<FaceNet>(lB.finish(), kInputSize, kRemembered);
}

}  // namespace quorvex::engine
