// The 68 facial landmarks in the iBUG order (jaw 0-16, brows 17-26, nose 27-35, eyes 36-47, mouth 48-67).
#pragma once

#include <opencv2/core.hpp>

#include <array>

namespace quorvex::engine {

struct Landmarks68 {
    std::array<cv::Point2d, 68> points;

    // The mean of points aFirst..aLast (inclusive).
    cv::Point2d Centre(int aFirst, int aLast) const;
    // The axis-aligned bounding box of all points.
    cv::Rect2d Bounds() const;
};

}  // namespace quorvex::engine
