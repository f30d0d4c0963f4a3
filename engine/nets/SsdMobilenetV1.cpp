/*
 * Builds the SSD network, runs it and turns its feature maps into face boxes. Detect chains the
 * steps: MakeInput fills the caller's blob, Forward decodes every anchor into a box and a score,
 * and Select filters, suppresses overlaps and converts to picture pixels. The order in which
 * BuildNet marks its outputs, the anchors per cell and the rows of FAnchors must agree, because
 * Forward pairs them by position alone. Passes share the one FRun without a lock, so an object
 * serves one pass at a time.
 */
#include "nets/SsdMobilenetV1.h"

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

constexpr double kBatchNormEpsilon = 0.0010000000474974513;
constexpr int kPredictors = 6;
// Anchors per cell of each predictor's feature map.
constexpr int kAnchorsPerCell[kPredictors] = {3, 6, 6, 6, 6, 6};
constexpr double kNmsIou = 0.5;

// conv ('same') + folded batch-norm offset + ReLU6.
Node Pointwise(NetBuilder &aB, const WeightSet &aW, const std::string &aPrefix, Node aIn, int aStride)
{
    // This layer has only an offset to fold in, so it becomes the conv's bias; the depthwise
    // layers carry a full batch norm.
    ConvWeights lConv = ConvWeights::FromHWIO(aW.Get(aPrefix + "/weights"));
    lConv.AddBias(aW.Get(aPrefix + "/convolution_bn_offset"));
    return aB.Relu6(aPrefix + "/relu6", aB.Conv(aPrefix, aIn, lConv, {.stride = aStride, .pad = Pad::Same()}));
}

// depthwise 3×3 ('same') + batch norm + ReLU6.
Node Depthwise(NetBuilder &aB, const WeightSet &aW, const std::string &aPrefix, Node aIn, int aStride)
{
    ConvWeights lConv = ConvWeights::FromDepthwise(aW.Get(aPrefix + "/depthwise_weights"));
    const std::string lBn = aPrefix + "/BatchNorm/";
    lConv.FoldBatchNorm(aW.Get(lBn + "gamma"), aW.Get(lBn + "beta"), aW.Get(lBn + "moving_mean"),
                        aW.Get(lBn + "moving_variance"), kBatchNormEpsilon);
    return aB.Relu6(aPrefix + "/relu6", aB.Conv(aPrefix, aIn, lConv, {.stride = aStride, .pad = Pad::Same()}));
}

Node Predictor(NetBuilder &aB, const WeightSet &aW, const std::string &aPrefix, Node aIn)
{
    const ConvWeights lConv = ConvWeights::FromHWIO(aW.Get(aPrefix + "/weights"), &aW.Get(aPrefix + "/biases"));
    return aB.Conv(aPrefix, aIn, lConv, {.stride = 1, .pad = Pad::Same()});
}

// The network's box (ymin, xmin, ymax, xmax, in either order) by its edges.
BoxEdges EdgesOf(const cv::Vec4f &aBox)
{
    return {std::min(aBox[1], aBox[3]), std::min(aBox[0], aBox[2]), std::max(aBox[1], aBox[3]),
            std::max(aBox[0], aBox[2])};
}

// Copies the anchors out of the weights, one (ymin, xmin, ymax, xmax) row each, in the order
// Forward walks the feature maps.
std::vector<cv::Vec4f> ReadAnchors(const WeightSet &aWeights)
{
    const Tensor &lAnchors = aWeights.Get("Output/extra_dim", {1, SsdMobilenetV1::kAnchors, 4});
    std::vector<cv::Vec4f> lResult(SsdMobilenetV1::kAnchors);
    for (size_t i = 0; i < lResult.size(); ++i)
        for (int c = 0; c < 4; ++c)
            lResult[i][c] = lAnchors.values[i * 4 + static_cast<size_t>(c)];
    return lResult;
}

}  // namespace

// Outputs: per predictor, its box encodings then its class logits.
Net SsdMobilenetV1::BuildNet(const WeightSet &aWeights, NetKernels aKernels)
{
    NetBuilder lB;
    Node lX = Pointwise(lB, aWeights, "MobilenetV1/Conv2d_0_pointwise",
                        lB.Input(3, SsdMobilenetV1::kInputSize, SsdMobilenetV1::kInputSize), 2);
    Node lConv11;
    for (int i = 1; i <= 13; ++i) {
        const std::string lPrefix = "MobilenetV1/Conv2d_" + std::to_string(i);
        // With the first conv's stride of 2, the side goes 512, 256, 128, 64, 32 and, from layer
        // 12 on, 16.
        const int lStride = (i == 2 || i == 4 || i == 6 || i == 12) ? 2 : 1;
        lX = Depthwise(lB, aWeights, lPrefix + "_depthwise", lX, lStride);
        lX = Pointwise(lB, aWeights, lPrefix + "_pointwise", lX, 1);
        // Layer 11 is the last with side 32. Its output is kept because the first predictor reads
        // it, while the chain goes on to 16.
        if (i == 11)
            lConv11 = lX;
    }
    // Extra feature maps 8×8 … 1×1: pairs of a 1×1 conv and a 3×3 stride-2 conv.
    std::vector<Node> lMaps{lConv11, lX};
    Node lExtra = lX;
    for (int i = 0; i < 8; ++i) {
        lExtra =
            Pointwise(lB, aWeights, "Prediction/Conv2d_" + std::to_string(i) + "_pointwise", lExtra, i % 2 ? 2 : 1);
        // Only the odd convs halve the side, so the maps added here have sides 8, 4, 2 and 1. With
        // the 32 and 16 above, the anchors come to 3072 + 1536 + 384 + 96 + 24 + 6 = 5118, which
        // is kAnchors.
        if (i % 2)
            lMaps.push_back(lExtra);
    }
    for (int p = 0; p < kPredictors; ++p) {
        const std::string lPrefix = "Prediction/BoxPredictor_" + std::to_string(p);
        const Node lBoxes = Predictor(lB, aWeights, lPrefix + "/BoxEncodingPredictor", lMaps[static_cast<size_t>(p)]);
        const Node lClasses = Predictor(lB, aWeights, lPrefix + "/ClassPredictor", lMaps[static_cast<size_t>(p)]);
        // Each anchor needs 4 box values and 3 class logits. Forward computes channel numbers from
        // kAnchorsPerCell, so a different width would make it read the wrong values.
        if (lBoxes.channels != 4 * kAnchorsPerCell[p] || lClasses.channels != 3 * kAnchorsPerCell[p])
            throw ModelError(lPrefix + ": unexpected number of anchors");
        lB.MarkOutput(lBoxes);
        lB.MarkOutput(lClasses);
    }
    return lB.Finish(aKernels);
}

// FRun is constructed from FNet, so FNet has to stay declared before it in the class.
SsdMobilenetV1::SsdMobilenetV1(const WeightSet &aWeights, NetKernels aKernels)
    : FNet(BuildNet(aWeights, aKernels)), FRun(FNet, EngineThreads()), FAnchors(ReadAnchors(aWeights))
{
}

void SsdMobilenetV1::MakeInput(const cv::Mat &aBgr, cv::Mat &aBlob)
{
    InputBlob(aBgr, kInputSize, SquarePad::BottomRight, cv::Scalar::all(127.5), 1.0 / 127.5, aBlob);
}

void SsdMobilenetV1::Forward(const cv::Mat &aBlob, Output &aOut)
{
    std::vector<cv::Mat> lMaps;
    FRun.SetThreads(EngineThreads());
    FRun.Forward(aBlob, lMaps);

    aOut.boxes.resize(kAnchors);
    aOut.scores.resize(kAnchors);
    // Runs on across all predictors and is never reset, since FAnchors is one list over all the
    // maps.
    size_t lAnchor = 0;
    for (int p = 0; p < kPredictors; ++p) {
        const cv::Mat &lBoxMap = lMaps[2 * static_cast<size_t>(p)];
        const cv::Mat &lClassMap = lMaps[2 * static_cast<size_t>(p) + 1];
        // The maps are NCHW and square, so one side gives the whole plane.
        const int lSide = lBoxMap.size[2];
        const size_t lPlane = static_cast<size_t>(lSide) * static_cast<size_t>(lSide);
        const float *lEnc = lBoxMap.ptr<float>();
        const float *lLogits = lClassMap.ptr<float>();
        // The reference reshapes NHWC maps: anchors run row, column, anchor.
        for (size_t lCell = 0; lCell < lPlane; ++lCell) {
            for (int a = 0; a < kAnchorsPerCell[p]; ++a, ++lAnchor) {
                // Tested before anything is read or written, so too many cells cannot run past the
                // anchors or the output vectors. The check after the loops catches too few.
                if (lAnchor >= static_cast<size_t>(kAnchors))
                    throw ModelError("SSD feature maps do not match the anchors");
                // Values of one cell lie a whole plane apart: channel c of cell i is at c * lPlane
                // + i.
                auto lAt = [&](const float *aMap, int aChannel) {
                    return aMap[static_cast<size_t>(aChannel) * lPlane + lCell];
                };
                const float lTy = lAt(lEnc, a * 4), lTx = lAt(lEnc, a * 4 + 1), lTh = lAt(lEnc, a * 4 + 2),
                            lTw = lAt(lEnc, a * 4 + 3);
                const cv::Vec4f &lA = FAnchors[lAnchor];
                // Offsets are scaled by the anchor's size and added to its centre; sizes are
                // exponents. For an anchor from 0.25 to 0.75 in y, lTy = 1 and lTh = 0 give centre
                // 1 / 10 * 0.5 + 0.5 = 0.55 and half height 0.25, so y runs from 0.30 to 0.80.
                const float lHa = lA[2] - lA[0], lWa = lA[3] - lA[1];
                const float lYa = lA[0] + lHa / 2, lXa = lA[1] + lWa / 2;
                const float lHalfH = std::exp(lTh / 5) * lHa / 2, lHalfW = std::exp(lTw / 5) * lWa / 2;
                const float lCy = lTy / 10 * lHa + lYa, lCx = lTx / 10 * lWa + lXa;
                aOut.boxes[lAnchor] = {lCy - lHalfH, lCx - lHalfW, lCy + lHalfH, lCx + lHalfW};
                // The score is the sigmoid of logit 1 alone; the anchor's other two logits are not
                // used.
                aOut.scores[lAnchor] = 1.0f / (1.0f + std::exp(-lAt(lLogits, a * 3 + 1)));
            }
        }
    }
    if (lAnchor != static_cast<size_t>(kAnchors))
        throw ModelError("SSD feature maps do not match the anchors");
}

std::vector<Detection> SsdMobilenetV1::Select(const Output &aOut, int aWidth, int aHeight, double aMinScore,
                                              int aMaxResults)
{
    std::vector<size_t> lCandidates;
    for (size_t i = 0; i < aOut.scores.size(); ++i)
        if (aOut.scores[i] > aMinScore)
            lCandidates.push_back(i);
    // Stable, so boxes with equal scores stay in anchor order and the result is repeatable.
    std::stable_sort(lCandidates.begin(), lCandidates.end(),
                     [&](size_t a, size_t b) { return aOut.scores[a] > aOut.scores[b]; });
    std::vector<size_t> lKept;
    for (size_t lIndex : lCandidates) {
        // The limit counts kept boxes, not candidates. Zero or less gives an empty result.
        if (static_cast<int>(lKept.size()) >= aMaxResults)
            break;
        // Compared with kept boxes only: a box that was itself suppressed suppresses nothing. An
        // IoU of exactly 0.5 is still kept.
        const bool lSuppressed = std::any_of(lKept.begin(), lKept.end(), [&](size_t k) {
            return Iou(EdgesOf(aOut.boxes[lIndex]), EdgesOf(aOut.boxes[k])) > kNmsIou;
        });
        if (!lSuppressed)
            lKept.push_back(lIndex);
    }
    const cv::Size lScaled = ScaledSize(aWidth, aHeight, kInputSize);
    // Boxes are relative to the padded square, so each axis is stretched by the share the picture
    // fills. A 1024 × 512 picture scales to 512 × 256, giving lPadX 1 and lPadY 2; a ymax of 0.5
    // becomes 0.5 * 2 * 512 = 512, the bottom edge.
    const double lPadX = static_cast<double>(kInputSize) / lScaled.width,
                 lPadY = static_cast<double>(kInputSize) / lScaled.height;
    std::vector<Detection> lResult;
    for (size_t lIndex : lKept) {
        const cv::Vec4f &lBox = aOut.boxes[lIndex];
        Detection lD;
        // The limits 0 and 1 are those of the padded square, not of the picture: in that example a
        // ymax of 1 gives 1024.
        lD.top = std::max(0.0, static_cast<double>(lBox[0])) * lPadY * aHeight;
        lD.bottom = std::min(1.0, static_cast<double>(lBox[2])) * lPadY * aHeight;
        lD.left = std::max(0.0, static_cast<double>(lBox[1])) * lPadX * aWidth;
        lD.right = std::min(1.0, static_cast<double>(lBox[3])) * lPadX * aWidth;
        lD.score = aOut.scores[lIndex];
        lResult.push_back(lD);
    }
    return lResult;
}

// The blob belongs to the caller, who can pass the same one again for the next picture.
std::vector<Detection> SsdMobilenetV1::Detect(const cv::Mat &aBgr, double aMinScore, int aMaxResults, cv::Mat &aBlob)
{
    MakeInput(aBgr, aBlob);
    Output lOut;
    Forward(aBlob, lOut);
    return Select(lOut, aBgr.cols, aBgr.rows, aMinScore, aMaxResults);
}

int64_t SsdMobilenetV1::Flops() const
{
    return FNet.Flops();
}

}  // namespace quorvex::engine
