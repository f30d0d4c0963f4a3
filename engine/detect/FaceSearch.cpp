#include "detect/FaceSearch.h"

#include "face_detection.h"
#include "runtime/Boxes.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>

namespace quorvex::engine {
namespace {

// Canvas sides of the further looks, in multiples of the picture's longer side, tried in turn until one
// finds a face (2.0 alone finds a face in 96 of the 110 age/gender crops, the three together in 107).
constexpr double kZoomOutCanvases[] = {2.0, 3.0, 4.5};
// Mid grey: the least surprising surround for the networks, whose inputs are centred near 128.
const cv::Scalar kCanvasGrey(128, 128, 128);
// Two orientations of one face tie unless one's score logit is this much higher. Scores crowd near 1, so
// they are compared as logits: a sideways face seen upright still scores 0.96 where its upright view scores
// 0.996 (logits 3.2 and 5.5).
constexpr double kOrientTieMargin = 0.5;

// In a search of several orientations, the ones after the first (preferred) one must score at least this:
// the turned views produce more weak false faces (clothes, hands) than the upright one, while genuinely
// turned faces score above 0.95 there.
constexpr double kTurnedMinScore = 0.7;

double logit(double aScore)
{
    const double lP = std::clamp(aScore, 1e-7, 1 - 1e-7);
    return std::log(lP / (1 - lP));
}

}  // namespace

bool validSettings(int32_t aOrientPriority, int32_t aScale, int32_t aMaxFace)
{
    return aOrientPriority >= FaceDet_OPF_0_ONLY && aOrientPriority <= FaceDet_OPF_0_HIGHER_EXT && aScale >= FACEDET_SCALE_MIN &&
           aScale <= FACEDET_SCALE_MAX && aMaxFace >= FACEDET_MAXFACE_MIN && aMaxFace <= FACEDET_MAXFACE_MAX;
}

std::vector<int32_t> orientationsOf(int32_t aOrientPriority)
{
    switch (aOrientPriority) {
    case FaceDet_OPF_90_ONLY: return {FACE_ORIENT_90};
    case FaceDet_OPF_270_ONLY: return {FACE_ORIENT_270};
    case FaceDet_OPF_180_ONLY: return {FACE_ORIENT_180};
    case FaceDet_OPF_0_HIGHER_EXT: return {FACE_ORIENT_0, FACE_ORIENT_90, FACE_ORIENT_270, FACE_ORIENT_180};
    default: return {FACE_ORIENT_0};
    }
}

cv::Mat turnUpright(const cv::Mat &aPicture, int32_t aOrient)
{
    cv::Mat lTurned;
    switch (aOrient) {
    case FACE_ORIENT_90: cv::rotate(aPicture, lTurned, cv::ROTATE_90_CLOCKWISE); return lTurned;
    case FACE_ORIENT_180: cv::rotate(aPicture, lTurned, cv::ROTATE_180); return lTurned;
    case FACE_ORIENT_270: cv::rotate(aPicture, lTurned, cv::ROTATE_90_COUNTERCLOCKWISE); return lTurned;
    default: return aPicture;
    }
}

Detection mapToOriginal(const Detection &aBox, int32_t aOrient, int aWidth, int aHeight)
{
    Detection lOut = aBox;
    switch (aOrient) {
    case FACE_ORIENT_90:  // turned clockwise: x' = H - y, y' = x
        lOut.left = aBox.top;
        lOut.right = aBox.bottom;
        lOut.top = aHeight - aBox.right;
        lOut.bottom = aHeight - aBox.left;
        break;
    case FACE_ORIENT_180:
        lOut.left = aWidth - aBox.right;
        lOut.right = aWidth - aBox.left;
        lOut.top = aHeight - aBox.bottom;
        lOut.bottom = aHeight - aBox.top;
        break;
    case FACE_ORIENT_270:  // turned counter-clockwise: x' = y, y' = W - x
        lOut.left = aWidth - aBox.bottom;
        lOut.right = aWidth - aBox.top;
        lOut.top = aBox.left;
        lOut.bottom = aBox.right;
        break;
    default: break;
    }
    lOut.orient = aOrient;
    return lOut;
}

std::vector<Detection> searchOrientations(const cv::Mat &aPicture, const std::vector<int32_t> &aOrients, double aMinSide,
                                          const Detector &aDetect)
{
    std::vector<Detection> lFaces;
    for (const int32_t lOrient : aOrients) {
        for (const Detection &lBox : keepAtLeast(aDetect(turnUpright(aPicture, lOrient)), aMinSide)) {
            if (lOrient != aOrients.front() && lBox.score < kTurnedMinScore)
                continue;
            const Detection lMapped = mapToOriginal(lBox, lOrient, aPicture.cols, aPicture.rows);
            const auto lKnown = std::find_if(lFaces.begin(), lFaces.end(), [&](const Detection &aF) { return sameFace(aF, lMapped); });
            if (lKnown == lFaces.end())
                lFaces.push_back(lMapped);
            else if (logit(lMapped.score) > logit(lKnown->score) + kOrientTieMargin)
                *lKnown = lMapped;
        }
    }
    return lFaces;
}

namespace {

// The search on the picture centred on a grey canvas aFactor times its longer side, mapped back.
std::vector<Detection> searchOnCanvas(const cv::Mat &aPicture, double aFactor, const Detector &aSearch)
{
    const int lSide = static_cast<int>(std::lround(std::max(aPicture.cols, aPicture.rows) * aFactor));
    const int lLeft = (lSide - aPicture.cols) / 2, lTop = (lSide - aPicture.rows) / 2;
    cv::Mat lCanvas(lSide, lSide, aPicture.type(), kCanvasGrey);
    aPicture.copyTo(lCanvas(cv::Rect(lLeft, lTop, aPicture.cols, aPicture.rows)));
    std::vector<Detection> lFaces = aSearch(lCanvas);
    for (Detection &lFace : lFaces) {
        lFace.left -= lLeft;
        lFace.right -= lLeft;
        lFace.top -= lTop;
        lFace.bottom -= lTop;
    }
    // A box that lies mostly on the canvas is not a face of the picture.
    std::erase_if(lFaces, [&](const Detection &aFace) {
        const double lW = std::min(aFace.right, static_cast<double>(aPicture.cols)) - std::max(aFace.left, 0.0);
        const double lH = std::min(aFace.bottom, static_cast<double>(aPicture.rows)) - std::max(aFace.top, 0.0);
        const double lArea = (aFace.right - aFace.left) * (aFace.bottom - aFace.top);
        return lW <= 0 || lH <= 0 || lW * lH < 0.5 * lArea;
    });
    return lFaces;
}

}  // namespace

std::vector<Detection> detectWithZoomOut(const cv::Mat &aPicture, const Detector &aSearch)
{
    std::vector<Detection> lFaces = aSearch(aPicture);
    for (const double lFactor : kZoomOutCanvases) {
        if (!lFaces.empty())
            break;
        lFaces = searchOnCanvas(aPicture, lFactor, aSearch);
    }
    return lFaces;
}

std::vector<Detection> keepAtLeast(std::vector<Detection> aFaces, double aMinSide)
{
    std::erase_if(aFaces, [&](const Detection &aFace) { return std::max(aFace.right - aFace.left, aFace.bottom - aFace.top) < aMinSide; });
    return aFaces;
}

double minFaceSide(int aWidth, int aHeight, int32_t aScale)
{
    return static_cast<double>(std::max(aWidth, aHeight)) / aScale;
}

bool sameFace(const Detection &aA, const Detection &aB)
{
    // Rotated passes box the same face a little differently; a box mostly inside the other is the same face too.
    const double lW = std::max(0.0, std::min(aA.right, aB.right) - std::max(aA.left, aB.left));
    const double lH = std::max(0.0, std::min(aA.bottom, aB.bottom) - std::max(aA.top, aB.top));
    const double lSmaller = std::min((aA.right - aA.left) * (aA.bottom - aA.top), (aB.right - aB.left) * (aB.bottom - aB.top));
    return iou(aA, aB) >= 0.3 || (lSmaller > 0 && lW * lH >= 0.6 * lSmaller);
}

IMG_RECT toRect(const Detection &aBox, int aWidth, int aHeight)
{
    auto lClamp = [](double aValue, int aMax) { return static_cast<int32_t>(std::clamp<long>(std::lround(aValue), 0, aMax)); };
    return {lClamp(aBox.left, aWidth), lClamp(aBox.top, aHeight), lClamp(aBox.right, aWidth), lClamp(aBox.bottom, aHeight)};
}

}  // namespace quorvex::engine
