#include "recognition/FaceAlignment.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace quorvex::engine {
namespace {

// dlib's mean face shape of points 17-67 on the unit square (get_face_chip_details).
constexpr int kFirstMeanMark = 17;
constexpr double kMeanFaceX[51] = {
    0.000213256, 0.0752622, 0.18113,  0.29077,  0.393397, 0.586856, 0.689483, 0.799124, 0.904991, 0.98004,  0.490127,
    0.490127,    0.490127,  0.490127, 0.36688,  0.426036, 0.490127, 0.554217, 0.613373, 0.121737, 0.187122, 0.265825,
    0.334606,    0.260918,  0.182743, 0.645647, 0.714428, 0.793132, 0.858516, 0.79751,  0.719335, 0.254149, 0.340985,
    0.428858,    0.490127,  0.551395, 0.639268, 0.726104, 0.642159, 0.556721, 0.490127, 0.423532, 0.338094, 0.290379,
    0.428096,    0.490127,  0.552157, 0.689874, 0.553364, 0.490127, 0.42689};
constexpr double kMeanFaceY[51] = {
    0.106454, 0.038915, 0.0187482, 0.0344891, 0.0773906, 0.0773906, 0.0344891, 0.0187482, 0.038915, 0.106454, 0.203352,
    0.307009, 0.409805, 0.515625,  0.587326,  0.609345,  0.628106,  0.609345,  0.587326,  0.216423, 0.178758, 0.179852,
    0.231733, 0.245099, 0.244077,  0.231733,  0.179852,  0.178758,  0.216423,  0.244077,  0.245099, 0.780233, 0.745405,
    0.727388, 0.742578, 0.727388,  0.745405,  0.780233,  0.864805,  0.902192,  0.909281,  0.902192, 0.864805, 0.784792,
    0.778746, 0.785343, 0.778746,  0.784792,  0.824182,  0.831803,  0.824182};

// dlib's five-point face: outer and inner corner of the eye on the picture's right, the same on its left,
// and the bottom of the nose; with the 68 points that carry them.
constexpr double kFivePointX[5] = {0.8595674595992, 0.6460604764104, 0.1205750620789, 0.3340850613712, 0.4901123135679};
constexpr double kFivePointY[5] = {0.2134981538014, 0.2289674387677, 0.2137274526848, 0.2290642403242, 0.6277975316475};
constexpr int kFivePointMarks[5] = {45, 42, 36, 39, 33};

// dlib leaves out the brows and the lower lip: they move with expression.
bool UsedByDlib68(int aMark)
{
    return aMark >= 27 && !(aMark >= 55 && aMark <= 59) && !(aMark >= 65 && aMark <= 67);
}

cv::Point2d OnChip(double aX, double aY, const ChipSpec &aSpec)
{
    const double lScale = aSpec.size / (2 * aSpec.padding + 1);
    return {(aSpec.padding + aX) * lScale, (aSpec.padding + aY) * lScale};
}

}  // namespace

cv::Matx23d SimilarityTransform(std::span<const cv::Point2d> aFrom, std::span<const cv::Point2d> aTo)
{
    if (aFrom.size() != aTo.size() || aFrom.size() < 2)
        throw std::invalid_argument("similarityTransform: needs two equal point sets of at least two points");
    const double lCount = static_cast<double>(aFrom.size());
    cv::Point2d lFromMean(0, 0), lToMean(0, 0);
    for (size_t i = 0; i < aFrom.size(); ++i) {
        lFromMean += aFrom[i];
        lToMean += aTo[i];
    }
    lFromMean *= 1 / lCount;
    lToMean *= 1 / lCount;
    // As complex numbers, to - mean = z (from - mean) with z = a + ib = s·e^{iθ}; least squares gives
    // z = Σ conj(p)·q / Σ |p|².
    double lA = 0, lB = 0, lNorm = 0;
    for (size_t i = 0; i < aFrom.size(); ++i) {
        const cv::Point2d lP = aFrom[i] - lFromMean;
        const cv::Point2d lQ = aTo[i] - lToMean;
        lA += lP.x * lQ.x + lP.y * lQ.y;
        lB += lP.x * lQ.y - lP.y * lQ.x;
        lNorm += lP.x * lP.x + lP.y * lP.y;
    }
    if (!(lNorm > 0))
        throw std::invalid_argument("similarityTransform: the source points coincide");
    lA /= lNorm;
    lB /= lNorm;
    return {lA, -lB, lToMean.x - (lA * lFromMean.x - lB * lFromMean.y),
            lB, lA,  lToMean.y - (lB * lFromMean.x + lA * lFromMean.y)};
}

cv::Matx23d ChipTransform(const Landmarks68 &aMarks, const ChipSpec &aSpec)
{
    std::vector<cv::Point2d> lFrom, lTo;
    if (aSpec.points == ChipTemplate::Dlib5) {
        for (int i = 0; i < 5; ++i) {
            lFrom.push_back(aMarks.points[static_cast<size_t>(kFivePointMarks[i])]);
            lTo.push_back(OnChip(kFivePointX[i], kFivePointY[i], aSpec));
        }
    } else {
        for (int lMark = 17; lMark < 68; ++lMark) {
            if (!UsedByDlib68(lMark))
                continue;
            lFrom.push_back(aMarks.points[static_cast<size_t>(lMark)]);
            const cv::Point2d lMean = MeanFacePoint(lMark);
            lTo.push_back(OnChip(lMean.x, lMean.y, aSpec));
        }
    }
    return SimilarityTransform(lFrom, lTo);
}

cv::Mat ExtractChip(const cv::Mat &aImage, const cv::Matx23d &aPictureToChip, int aSize)
{
    CV_Assert(aImage.type() == CV_8UC3 && aSize > 0);
    // Picture pixels per chip pixel, and where the chip's corners fall in the picture.
    const double lScale =
        1 /
        std::sqrt(std::abs(aPictureToChip(0, 0) * aPictureToChip(1, 1) - aPictureToChip(0, 1) * aPictureToChip(1, 0)));
    cv::Matx23d lChipToPicture;
    cv::invertAffineTransform(aPictureToChip, lChipToPicture);
    double lMinX = HUGE_VAL, lMinY = HUGE_VAL, lMaxX = -HUGE_VAL, lMaxY = -HUGE_VAL;
    for (const cv::Point2d lCorner :
         {cv::Point2d(0, 0), cv::Point2d(aSize, 0), cv::Point2d(0, aSize), cv::Point2d(aSize, aSize)}) {
        const cv::Point2d lAt(
            lChipToPicture(0, 0) * lCorner.x + lChipToPicture(0, 1) * lCorner.y + lChipToPicture(0, 2),
            lChipToPicture(1, 0) * lCorner.x + lChipToPicture(1, 1) * lCorner.y + lChipToPicture(1, 2));
        lMinX = std::min(lMinX, lAt.x);
        lMinY = std::min(lMinY, lAt.y);
        lMaxX = std::max(lMaxX, lAt.x);
        lMaxY = std::max(lMaxY, lAt.y);
    }
    // Only the part of the picture under the chip (plus the pyramid's filter reach) is read.
    const int lMargin = 2 + 4 * static_cast<int>(std::ceil(lScale));
    const cv::Rect lRegion =
        cv::Rect(
            cv::Point(static_cast<int>(std::floor(lMinX)) - lMargin, static_cast<int>(std::floor(lMinY)) - lMargin),
            cv::Point(static_cast<int>(std::ceil(lMaxX)) + lMargin, static_cast<int>(std::ceil(lMaxY)) + lMargin)) &
        cv::Rect(0, 0, aImage.cols, aImage.rows);
    cv::Mat lChip(aSize, aSize, CV_8UC3, cv::Scalar::all(0));
    if (lRegion.empty())
        return lChip;
    cv::Mat lSource = aImage(lRegion);
    // Shift to the region's origin, then halve while the chip would still shrink the source by two or more.
    cv::Matx23d lTransform = aPictureToChip;
    lTransform(0, 2) += lTransform(0, 0) * lRegion.x + lTransform(0, 1) * lRegion.y;
    lTransform(1, 2) += lTransform(1, 0) * lRegion.x + lTransform(1, 1) * lRegion.y;
    for (double lLeft = lScale; lLeft >= 2 && lSource.cols >= 2 && lSource.rows >= 2; lLeft /= 2) {
        cv::Mat lHalf;
        cv::pyrDown(lSource, lHalf);
        lSource = lHalf;
        for (int c = 0; c < 2; ++c) {
            lTransform(0, c) *= 2;
            lTransform(1, c) *= 2;
        }
    }
    cv::warpAffine(lSource, lChip, lTransform, lChip.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return lChip;
}

cv::Point2d MeanFacePoint(int aMark)
{
    CV_Assert(aMark >= kFirstMeanMark && aMark < 68);
    return {kMeanFaceX[aMark - kFirstMeanMark], kMeanFaceY[aMark - kFirstMeanMark]};
}

double UprightMisfit(const Landmarks68 &aMarks)
{
    // Least squares of s·mean + t ≈ points, s ≥ 0: no turn, so that only an upright face fits.
    constexpr int kCount = 68 - kFirstMeanMark;
    cv::Point2d lMeanCentre(0, 0), lCentre(0, 0);
    for (int i = kFirstMeanMark; i < 68; ++i) {
        lMeanCentre += MeanFacePoint(i);
        lCentre += aMarks.points[static_cast<size_t>(i)];
    }
    lMeanCentre *= 1.0 / kCount;
    lCentre *= 1.0 / kCount;
    double lCross = 0, lMeanSpread = 0, lSpread = 0;
    for (int i = kFirstMeanMark; i < 68; ++i) {
        const cv::Point2d lM = MeanFacePoint(i) - lMeanCentre, lP = aMarks.points[static_cast<size_t>(i)] - lCentre;
        lCross += lM.dot(lP);
        lMeanSpread += lM.dot(lM);
        lSpread += lP.dot(lP);
    }
    if (!(lSpread > 0))
        return 1;
    const double lScale = std::max(0.0, lCross / lMeanSpread);
    // The residual's sum of squares is spread - s²·meanSpread at the optimum.
    return std::sqrt(std::max(0.0, lSpread - lScale * lScale * lMeanSpread) / lSpread);
}

namespace {

// Each point's partner in the mirror image, in the iBUG order: the jaw, brows, nose's base, eyes and mouth
// reversed left to right; the nose's bridge and the mouth's middle points their own.
constexpr int kMirrorPartner[68] = {16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0,
                                    26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 27, 28, 29, 30, 35, 34, 33,
                                    32, 31, 45, 44, 43, 42, 47, 46, 39, 38, 37, 36, 41, 40, 54, 53, 52,
                                    51, 50, 49, 48, 59, 58, 57, 56, 55, 64, 63, 62, 61, 60, 67, 66, 65};

}  // namespace

double MirrorGap(const Landmarks68 &aMarks, const Landmarks68 &aFromMirror, double aWidth, double aSide)
{
    double lSum = 0;
    for (int i = kFirstMeanMark; i < 68; ++i) {
        const cv::Point2d lPartner = aFromMirror.points[static_cast<size_t>(kMirrorPartner[i])];
        const cv::Point2d lBack(aWidth - 1 - lPartner.x, lPartner.y);
        const cv::Point2d lApart = lBack - aMarks.points[static_cast<size_t>(i)];
        lSum += lApart.dot(lApart);
    }
    return std::sqrt(lSum / (68 - kFirstMeanMark)) / aSide;
}

}  // namespace quorvex::engine
