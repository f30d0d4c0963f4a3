#include "nets/TinyFaceDetector.h"

#include "runtime/Boxes.h"
#include "runtime/ModelError.h"
#include "runtime/NetBuilder.h"
#include "runtime/Preprocess.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quorvex::engine {
namespace {

constexpr float kLeakySlope = 0.1f;
constexpr int kEncoding = 5;  // tx, ty, tw, th, objectness
constexpr double kNmsIou = 0.4;
// Anchor width and height in grid cells.
constexpr double kAnchors[TinyFaceDetector::kAnchorCount][2] = {
    {1.603231, 2.094468}, {6.041143, 7.080126}, {2.882459, 3.518061}, {4.266906, 5.178857}, {9.041765, 10.66308}};
const cv::Scalar kMeanRgb(117.001, 114.697, 97.404);

// tf.pad(1) + depthwise 3×3 + pointwise 1×1 with bias + leaky ReLU.
Node separable(NetBuilder &aB, const WeightSet &aW, const std::string &aPrefix, Node aIn)
{
    const ConvWeights lDepthwise = ConvWeights::fromDepthwise(aW.get(aPrefix + "/depthwise_filter"));
    const ConvWeights lPointwise =
        ConvWeights::fromHWIO(aW.get(aPrefix + "/pointwise_filter"), &aW.get(aPrefix + "/bias"));
    Node lX = aB.conv(aPrefix + "/depthwise", aIn, lDepthwise, {.stride = 1, .pad = Pad::explicitPad(1)});
    lX = aB.conv(aPrefix + "/pointwise", lX, lPointwise, {.stride = 1, .pad = Pad::valid()});
    return aB.leakyRelu(aPrefix + "/leaky", lX, kLeakySlope);
}

double sigmoid(double aX)
{
    return 1.0 / (1.0 + std::exp(-aX));
}

Net buildNet(const WeightSet &aWeights, int aInputSize)
{
    if (aInputSize <= 0 || aInputSize % 32 != 0)
        throw ModelError("tiny face detector input size must be a multiple of 32");
    NetBuilder lB;
    const ConvWeights lConv0 =
        ConvWeights::fromHWIO(aWeights.get("conv0/filters", {3, 3, 3, 16}), &aWeights.get("conv0/bias"));
    Node lX = lB.leakyRelu(
        "conv0/leaky",
        lB.conv("conv0", lB.input(3, aInputSize, aInputSize), lConv0, {.stride = 1, .pad = Pad::valid()}), kLeakySlope);
    lX = lB.maxPool("pool0", lX, 2, 2, Pad::same());
    for (int i = 1; i <= 5; ++i) {
        lX = separable(lB, aWeights, "conv" + std::to_string(i), lX);
        lX = lB.maxPool("pool" + std::to_string(i), lX, 2, i < 5 ? 2 : 1, Pad::same());
    }
    const ConvWeights lConv8 = ConvWeights::fromHWIO(aWeights.get("conv8/filters"), &aWeights.get("conv8/bias"));
    if (lConv8.outputs() != TinyFaceDetector::kAnchorCount * kEncoding)
        throw ModelError("tiny face detector: unexpected output width");
    lB.markOutput(lB.conv("conv8", lX, lConv8, {.stride = 1, .pad = Pad::valid()}));
    return lB.finish();
}

}  // namespace

TinyFaceDetector::TinyFaceDetector(const WeightSet &aWeights, int aInputSize)
    : FInputSize(aInputSize), FNet(buildNet(aWeights, aInputSize))
{
}

void TinyFaceDetector::makeInput(const cv::Mat &aBgr, cv::Mat &aBlob) const
{
    toBlob(padAndResize(aBgr, FInputSize, SquarePad::BottomRight), kMeanRgb, 1.0 / 255, aBlob);
}

std::vector<float> TinyFaceDetector::forward(const cv::Mat &aBlob)
{
    std::vector<cv::Mat> lMaps;
    FNet.forward(aBlob, lMaps);
    const cv::Mat &lMap = lMaps.front();
    const int lChannels = lMap.size[1], lSide = lMap.size[2];
    const size_t lPlane = static_cast<size_t>(lSide) * static_cast<size_t>(lSide);
    std::vector<float> lGrid(lPlane * static_cast<size_t>(lChannels));
    const float *lData = lMap.ptr<float>();
    for (size_t lCell = 0; lCell < lPlane; ++lCell)
        for (int c = 0; c < lChannels; ++c)
            lGrid[lCell * static_cast<size_t>(lChannels) + static_cast<size_t>(c)] =
                lData[static_cast<size_t>(c) * lPlane + lCell];
    return lGrid;
}

std::vector<Detection> TinyFaceDetector::select(const std::vector<float> &aGrid, int aWidth, int aHeight,
                                                double aMinScore) const
{
    const int lCells = FInputSize / 32;
    const cv::Size lScaled = scaledSize(aWidth, aHeight, FInputSize);
    const double lCorrX = static_cast<double>(std::max(lScaled.width, lScaled.height)) / lScaled.width;
    const double lCorrY = static_cast<double>(std::max(lScaled.width, lScaled.height)) / lScaled.height;
    std::vector<Detection> lCandidates;
    for (int lRow = 0; lRow < lCells; ++lRow) {
        for (int lCol = 0; lCol < lCells; ++lCol) {
            for (int a = 0; a < kAnchorCount; ++a) {
                const float *lE =
                    &aGrid[((static_cast<size_t>(lRow) * lCells + static_cast<size_t>(lCol)) * kAnchorCount +
                            static_cast<size_t>(a)) *
                           kEncoding];
                const double lScore = sigmoid(lE[4]);
                if (!(lScore > aMinScore))
                    continue;
                const double lCx = (lCol + sigmoid(lE[0])) / lCells * lCorrX;
                const double lCy = (lRow + sigmoid(lE[1])) / lCells * lCorrY;
                const double lW = std::exp(static_cast<double>(lE[2])) * kAnchors[a][0] / lCells * lCorrX;
                const double lH = std::exp(static_cast<double>(lE[3])) * kAnchors[a][1] / lCells * lCorrY;
                const double lX = lCx - lW / 2, lY = lCy - lH / 2;
                lCandidates.push_back({lX, lY, lX + lW, lY + lH, lScore});
            }
        }
    }
    // The reference sorts ascending (stably) and takes from the back: among equal scores the later box first.
    std::vector<size_t> lOrder(lCandidates.size());
    std::iota(lOrder.begin(), lOrder.end(), 0);
    std::stable_sort(lOrder.begin(), lOrder.end(),
                     [&](size_t a, size_t b) { return lCandidates[a].score < lCandidates[b].score; });
    std::vector<Detection> lKept;
    while (!lOrder.empty()) {
        const Detection lBest = lCandidates[lOrder.back()];
        lOrder.pop_back();
        lKept.push_back(lBest);
        std::erase_if(lOrder, [&](size_t i) { return !(iou(lBest, lCandidates[i]) <= kNmsIou); });
    }
    for (Detection &lD : lKept) {
        lD.left *= aWidth;
        lD.right *= aWidth;
        lD.top *= aHeight;
        lD.bottom *= aHeight;
    }
    return lKept;
}

std::vector<Detection> TinyFaceDetector::detect(const cv::Mat &aBgr, double aMinScore, cv::Mat &aBlob)
{
    makeInput(aBgr, aBlob);
    return select(forward(aBlob), aBgr.cols, aBgr.rows, aMinScore);
}

int64_t TinyFaceDetector::flops() const
{
    return FNet.flops();
}

}  // namespace quorvex::engine
