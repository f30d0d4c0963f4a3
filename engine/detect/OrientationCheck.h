// The orientation check of a found face on its own surroundings (the rule: CheckRules in SearchRules.h).
#pragma once

#include "detect/SearchNets.h"
#include "detect/SearchRules.h"

#include <optional>

namespace quorvex::engine {

// The face with its orientation by the check's rule. The cheap detector looks first; where it does not settle
// the face's orientation, the reporting detector looks too, and a face that the two together turn takes the
// reporting detector's box from the winning view.
Detection CheckOrientation(const cv::Mat &aPicture, const Detection &aFace, const SearchNets &aNets,
                           const SearchRules &aRules);

// True when the two detectors together confirm aFace's orientation against each of the other three by the
// check's rule (its evidence beats theirs by the margin).
bool OrientationConfirmed(const cv::Mat &aPicture, const Detection &aFace, const SearchNets &aNets,
                          const CheckRules &aRules);

// True when the landmark network's mirror test (CheckRules::mirrorKeep, mirrorRatio) settles aFace's
// surroundings in the orientation aFace was found in.
bool MirrorConfirmed(const cv::Mat &aPicture, const Detection &aFace, const SearchNets &aNets,
                     const CheckRules &aRules);

// The orientation whose view of aFace's surroundings the landmark network fits best as an upright face, when
// that fit is good (CheckRules::maxMisfit) and clearly better than each other orientation's
// (CheckRules::shapeRatio); none otherwise.
std::optional<int32_t> FittingOrientation(const cv::Mat &aPicture, const Detection &aFace, const SearchNets &aNets,
                                          const CheckRules &aRules);

}  // namespace quorvex::engine
