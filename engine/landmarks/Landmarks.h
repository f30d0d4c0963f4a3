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

// dlib's mean face shape on the unit square, for points 17-67 (the jaw has none).
cv::Point2d MeanFacePoint(int aMark);

// How badly points 17-67 fit the upright mean face moved and scaled (not turned): the share of their spread
// that the best such fit leaves unexplained, from 0 (the mean face itself) to 1 (no upright face at all). The
// landmark network finds some face in whatever it is shown; only where the face stands upright does that face
// come out close to the mean shape, so the misfit tells orientations apart.
double UprightMisfit(const Landmarks68 &aMarks);

}  // namespace quorvex::engine
