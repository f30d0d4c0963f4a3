#include "nets/RecognitionNet.h"

#include "runtime/NetBuilder.h"

namespace quorvex::engine {
namespace {

// A descriptor is asked for once per face; only a repeated call is saved.
constexpr size_t kRemembered = 4;
constexpr int kInputSize = 150;

// conv + bias followed by the per-channel scale layer, folded into one conv.
ConvWeights ScaledConv(const WeightSet &aW, const std::string &aPrefix)
{
    ConvWeights lConv = ConvWeights::FromHWIO(aW.Get(aPrefix + "/conv/filters"), &aW.Get(aPrefix + "/conv/bias"));
    lConv.FoldScale(aW.Get(aPrefix + "/scale/weights").values, aW.Get(aPrefix + "/scale/biases").values);
    return lConv;
}

// Spatial side after a VALID conv or pool.
int ValidSide(int aSide, int aKernel, int aStride)
{
    return (aSide - aKernel) / aStride + 1;
}

// A residual block: Relu(x + conv2(Relu(conv1(x)))).
Node Residual(NetBuilder &aB, const WeightSet &aW, const std::string &aPrefix, Node aIn)
{
    Node lOut = aB.Relu(aPrefix + "/conv1/relu", aB.Conv(aPrefix + "/conv1", aIn, ScaledConv(aW, aPrefix + "/conv1")));
    lOut = aB.Conv(aPrefix + "/conv2", lOut, ScaledConv(aW, aPrefix + "/conv2"));
    return aB.Relu(aPrefix + "/relu", aB.Add(aPrefix + "/sum", lOut, aIn));
}

// A down-sampling block: the main path is a 3 × 3 VALID stride-2 conv, the shortcut a 2 × 2 average pool
// with zero channels appended. Where the conv comes out one smaller than the pool, the reference appends a
// zero row and column to it. aSide is the input's side and becomes the output's.
Node ResidualDown(NetBuilder &aB, const WeightSet &aW, const std::string &aPrefix, Node aIn, int &aSide)
{
    Node lOut = aB.Relu(aPrefix + "/conv1/relu", aB.Conv(aPrefix + "/conv1", aIn, ScaledConv(aW, aPrefix + "/conv1"),
                                                         {.stride = 2, .pad = Pad::Valid()}));
    lOut = aB.Conv(aPrefix + "/conv2", lOut, ScaledConv(aW, aPrefix + "/conv2"));
    const int lConvSide = ValidSide(aSide, 3, 2);
    aSide = ValidSide(aSide, 2, 2);
    if (lConvSide != aSide)
        lOut = aB.ZeroPad(aPrefix + "/pad", lOut, 0, aSide - lConvSide, 0, aSide - lConvSide);
    const Node lPooled = aB.AvgPool(aPrefix + "/pool", aIn, 2, 2, Pad::Valid());
    return aB.Relu(aPrefix + "/relu", aB.Add(aPrefix + "/sum", lOut, lPooled));
}

}  // namespace

std::shared_ptr<FaceNet> BuildRecognitionNet(const WeightSet &aWeights, NetKernels aKernels)
{
    NetBuilder lB;
    Node x = lB.Input(3, kInputSize, kInputSize);
    x = lB.Relu("conv32_down/relu",
                lB.Conv("conv32_down", x, ScaledConv(aWeights, "conv32_down"), {.stride = 2, .pad = Pad::Valid()}));
    x = lB.MaxPool("conv32_down/pool", x, 3, 2, Pad::Valid());
    int lSide = ValidSide(ValidSide(kInputSize, 7, 2), 3, 2);
    for (const char *lName : {"conv32_1", "conv32_2", "conv32_3"})
        x = Residual(lB, aWeights, lName, x);
    x = ResidualDown(lB, aWeights, "conv64_down", x, lSide);
    for (const char *lName : {"conv64_1", "conv64_2", "conv64_3"})
        x = Residual(lB, aWeights, lName, x);
    x = ResidualDown(lB, aWeights, "conv128_down", x, lSide);
    for (const char *lName : {"conv128_1", "conv128_2"})
        x = Residual(lB, aWeights, lName, x);
    x = ResidualDown(lB, aWeights, "conv256_down", x, lSide);
    for (const char *lName : {"conv256_1", "conv256_2"})
        x = Residual(lB, aWeights, lName, x);
    x = ResidualDown(lB, aWeights, "conv256_down_out", x, lSide);
    x = lB.GlobalAvgPool("mean", x);
    x = lB.Dense("fc", x, aWeights.Get("fc", {256, 128}));
    lB.MarkOutput(x);
    return std::make_shared<FaceNet>(lB.Finish(aKernels), kInputSize, kRemembered);
}

}  // namespace quorvex::engine
