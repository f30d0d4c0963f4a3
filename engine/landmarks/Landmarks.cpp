#include "landmarks/Landmarks.h"

#include <algorithm>
#include <cmath>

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

}  // namespace

cv::Point2d Landmarks68::Centre(int aFirst, int aLast) const
{
    cv::Point2d lSum(0, 0);
    for (int i = aFirst; i <= aLast; ++i)
        lSum += points[static_cast<size_t>(i)];
    return lSum * (1.0 / (aLast - aFirst + 1));
}

cv::Rect2d Landmarks68::Bounds() const
{
    double lMinX = points[0].x, lMaxX = points[0].x, lMinY = points[0].y, lMaxY = points[0].y;
    for (const cv::Point2d &lPoint : points) {
        lMinX = std::min(lMinX, lPoint.x);
        lMaxX = std::max(lMaxX, lPoint.x);
        lMinY = std::min(lMinY, lPoint.y);
        lMaxY = std::max(lMaxY, lPoint.y);
    }
    return {lMinX, lMinY, lMaxX - lMinX, lMaxY - lMinY};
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

}  // namespace quorvex::engine
