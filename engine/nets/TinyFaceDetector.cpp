/*
 * Builds the tiny detector, runs it and decodes its grid into face boxes. Detect pads and resizes
 * the picture into the caller's blob, Forward reorders the network's map so that each anchor's
 * five values lie together, and Select scores them, decodes boxes, removes overlaps and scales to
 * pixels. Select derives the grid side from FInputSize, so the grid must come from a network of
 * that same size. Passes share FRun without a lock, so an object serves one at a time.
 */
#include "nets/TinyFaceDetector.h"

#include "runtime/Boxes.h"
#include "runtime/ModelError.h"
#include "runtime/NetBuilder.h"
#include "runtime/Preprocess.h"
#include "runtime/Threads.h"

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
Node Separable(NetBuilder &aB, const WeightSet &aW, const std::string &aPrefix, Node aIn)
{
    const ConvWeights lDepthwise = ConvWeights::FromDepthwise(aW.Get(aPrefix + "/depthwise_filter"));
    const ConvWeights lPointwise =
        ConvWeights::FromHWIO(aW.Get(aPrefix + "/pointwise_filter"), &aW.Get(aPrefix + "/bias"));
    // One pixel of padding on each edge makes up for what the 3 × 3 kernel takes off, so the side
    // is kept.
    Node lX = aB.Conv(aPrefix + "/depthwise", aIn, lDepthwise, {.stride = 1, .pad = Pad::ExplicitPad(1)});
    lX = aB.Conv(aPrefix + "/pointwise", lX, lPointwise, {.stride = 1, .pad = Pad::Valid()});
    return aB.LeakyRelu(aPrefix + "/leaky", lX, kLeakySlope);
}

double Sigmoid(double aX)
{
    return 1.0 / (1.0 + std::exp(-aX));
}

}  // namespace

Net TinyFaceDetector::BuildNet(const WeightSet &aWeights, int aInputSize, NetKernels aKernels)
{
    // Five of the six pools halve the side, and 2^5 = 32. An exact multiple makes the final side
    // equal to aInputSize / 32, as Select assumes.
    if (aInputSize <= 0 || aInputSize % 32 != 0)
        throw ModelError("tiny face detector input size must be a multiple of 32");
    NetBuilder lB;
    const ConvWeights lConv0 =
        ConvWeights::FromHWIO(aWeights.Get("conv0/filters", {3, 3, 3, 16}), &aWeights.Get("conv0/bias"));
    Node lX = lB.LeakyRelu(
        "conv0/leaky",
        lB.Conv("conv0", lB.Input(3, aInputSize, aInputSize), lConv0, {.stride = 1, .pad = Pad::Valid()}), kLeakySlope);
    // The unpadded conv0 takes 2 off the side, but 'same' pooling rounds up and wins it back: 416
    // gives 414, 207, 104, 52, 26, 13, and 13 = 416 / 32.
    lX = lB.MaxPool("pool0", lX, 2, 2, Pad::Same());
    for (int i = 1; i <= 5; ++i) {
        lX = Separable(lB, aWeights, "conv" + std::to_string(i), lX);
        // The last pool has stride 1 and keeps the side.
        lX = lB.MaxPool("pool" + std::to_string(i), lX, 2, i < 5 ? 2 : 1, Pad::Same());
    }
    const ConvWeights lConv8 = ConvWeights::FromHWIO(aWeights.Get("conv8/filters"), &aWeights.Get("conv8/bias"));
    // Five anchors of five values make 25 channels. Select's index arithmetic rests on this.
    if (lConv8.Outputs() != TinyFaceDetector::kAnchorCount * kEncoding)
        throw ModelError("tiny face detector: unexpected output width");
    lB.MarkOutput(lB.Conv("conv8", lX, lConv8, {.stride = 1, .pad = Pad::Valid()}));
    return lB.Finish(aKernels);
}

TinyFaceDetector::TinyFaceDetector(const WeightSet &aWeights, int aInputSize, NetKernels aKernels)
    : FInputSize(aInputSize), FNet(BuildNet(aWeights, aInputSize, aKernels)), FRun(FNet, EngineThreads())
{
}

void TinyFaceDetector::MakeInput(const cv::Mat &aBgr, cv::Mat &aBlob) const
{
    InputBlob(aBgr, FInputSize, SquarePad::BottomRight, kMeanRgb, 1.0 / 255, aBlob);
}

std::vector<float> TinyFaceDetector::Forward(const cv::Mat &aBlob)
{
    std::vector<cv::Mat> lMaps;
    FRun.SetThreads(EngineThreads());
    FRun.Forward(aBlob, lMaps);
    const cv::Mat &lMap = lMaps.front();
    const int lChannels = lMap.size[1], lSide = lMap.size[2];
    const size_t lPlane = static_cast<size_t>(lSide) * static_cast<size_t>(lSide);
    std::vector<float> lGrid(lPlane * static_cast<size_t>(lChannels));
    const float *lData = lMap.ptr<float>();
    // From NCHW to cell first, channel last. With side 13, row 2 and column 3 are cell 29, and its
    // anchor 1 starts at (29 * 5 + 1) * 5 = 730.
    for (size_t lCell = 0; lCell < lPlane; ++lCell)
        for (int c = 0; c < lChannels; ++c)
            lGrid[lCell * static_cast<size_t>(lChannels) + static_cast<size_t>(c)] =
                lData[static_cast<size_t>(c) * lPlane + lCell];
    return lGrid;
}

std::vector<Detection> TinyFaceDetector::Select(const std::vector<float> &aGrid, int aWidth, int aHeight,
                                                double aMinScore) const
{
    const int lCells = FInputSize / 32;
    const cv::Size lScaled = ScaledSize(aWidth, aHeight, FInputSize);
    // Takes positions from the padded square to the picture: 1 for the longer side, more for the
    // padded one. A 400 × 200 picture at input 416 scales to 416 × 208, so lCorrX is 1 and lCorrY
    // 2.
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
                const double lScore = Sigmoid(lE[4]);
                // Written as a negation so that a NaN score is dropped too.
                if (!(lScore > aMinScore))
                    continue;
                // The sigmoid keeps the centre within its own cell. With 13 cells, column 6 and
                // lE[0] = 0 give 6.5 / 13 = 0.5 of the width when lCorrX is 1.
                const double lCx = (lCol + Sigmoid(lE[0])) / lCells * lCorrX;
                const double lCy = (lRow + Sigmoid(lE[1])) / lCells * lCorrY;
                // The exponent scales the anchor, which is in cells: lE[2] = 0 leaves the first
                // anchor at 1.603231 / 13, about 0.123 of the width.
                const double lW = std::exp(static_cast<double>(lE[2])) * kAnchors[a][0] / lCells * lCorrX;
                const double lH = std::exp(static_cast<double>(lE[3])) * kAnchors[a][1] / lCells * lCorrY;
                // From centre to corners. Boxes are not clamped, so a face at the border can reach
                // outside 0 to 1, and after scaling outside the picture.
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
    // Each turn takes the best box left and drops those overlapping it too much, so the result is
    // best first and the loop ends. An IoU of exactly 0.4 survives; a NaN does not.
    while (!lOrder.empty()) {
        const Detection lBest = lCandidates[lOrder.back()];
        lOrder.pop_back();
        lKept.push_back(lBest);
        std::erase_if(lOrder, [&](size_t i) { return !(Iou(lBest, lCandidates[i]) <= kNmsIou); });
    }
    // Boxes stay relative to the picture up to here and become pixels only now.
    return Stretched(std::move(lKept), aWidth, aHeight);
}

std::vector<Detection> TinyFaceDetector::Detect(const cv::Mat &aBgr, double aMinScore, cv::Mat &aBlob)
{
    // Has to come before Forward, which reads the blob filled here. Select gets the size of the
    // original picture, not of the blob, as it works out the padding from it.
    MakeInput(aBgr, aBlob);
    return Select(Forward(aBlob), aBgr.cols, aBgr.rows, aMinScore);
}

int64_t TinyFaceDetector::Flops() const
{
    return FNet.Flops();
}

}  // namespace quorvex::engine
