/*
 * Reduces the landmark points to a mean or an enclosing box, each in one pass that leaves the
 * points unchanged.
 */
#include "landmarks/Landmarks.h"

#include <algorithm>

namespace quorvex::engine {

cv::Point2d Landmarks68::Centre(int aFirst, int aLast) const
{
    cv::Point2d lSum(0, 0);
    for (int i = aFirst; i <= aLast; ++i)
        lSum += points[static_cast<size_t>(i)];
    // Both ends count, so 36..41 divides by 6; aLast must not be below aFirst.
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

}  // namespace quorvex::engine
