// The networks a still-picture search asks: what they are given and what they report.
#pragma once

#include "detect/ViewGeometry.h"
#include "landmarks/Landmarks.h"

namespace quorvex::engine {

// A detector that reports the faces scoring above its second argument.
using ScoredDetector = std::function<std::vector<Detection>(const cv::Mat &, double)>;
// The landmark network's 68 points on a picture of one face, in its pixels.
using Marker = std::function<Landmarks68(const cv::Mat &)>;

// The reporting detector (its boxes are the ones reported, its input side fullSide), the cheap detector, which
// gates further looks (built at the input side SearchRules::quickSide), and the landmark network, which judges
// each face's orientation (OrientationCheck.h) on views of marksSide pixels (its input).
struct SearchNets {
    Detector full;
    int fullSide = 512;
    ScoredDetector quick;
    Marker marks;
    int marksSide = 112;
};

}  // namespace quorvex::engine
