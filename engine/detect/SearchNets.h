// The networks a still-picture search asks: what they are given and what they report.
#pragma once

#include "detect/ViewGeometry.h"

namespace quorvex::engine {

// A detector that reports the faces scoring above its second argument.
using ScoredDetector = std::function<std::vector<Detection>(const cv::Mat &, double)>;
// How badly the landmark network's points on a view fit an upright face (UprightMisfit: 0 the mean face, 1 no
// upright face at all), or how its points on a view part from those on the view's mirror image (MirrorGap).
using ShapeJudge = std::function<double(const cv::Mat &)>;

// The reporting detector (its boxes are the ones reported, its input side fullSide) and the cheap detector,
// which gates further looks (built at the input side SearchRules::quickSide) and checks each face's
// orientation (built at CheckRules::side) before the reporting detector is asked to.
struct SearchNets {
    Detector full;
    int fullSide = 512;
    ScoredDetector quick;
    ScoredDetector check;
    // The landmark network, on views of misfitSide: how its points mirror (MirrorGap) judges each face's
    // orientation first; where that leaves it open, its fit (misfit) judges the orientations the cheap detector
    // leaves in doubt (CheckRules).
    ShapeJudge misfit;
    ShapeJudge mirrorGap;
    int misfitSide = 112;
};

}  // namespace quorvex::engine
