// The orientation check of a found face on its own surroundings (the rule: CheckRules in SearchRules.h).
#pragma once

#include "detect/SearchNets.h"
#include "detect/SearchRules.h"

namespace quorvex::engine {

// What the landmark network (SearchNets::marks) makes of a face's surroundings seen in one orientation. Shown
// a face that does not stand upright, it still draws a face, near its mean one and where the view's middle
// is; only where it sees the face do its points follow the face when the view moves, and come out close to
// the mean shape upright.
struct ShapeLook {
    // The box a detector would draw around the points (RefineBox), in picture coordinates, marked with the
    // look's orientation.
    Detection face;
    // UprightMisfit of the points in the view.
    double misfit = 1;
    // How far the points move in the picture when the view moves by CheckRules::shift times the face's side
    // along both axes, root mean square, in shares of that side: near 0 where they follow the face, near
    // shift·√2 where they keep their place in the view.
    double drift = 1;

    // The evidence against the orientation: both measures added.
    double Unfit() const { return misfit + drift; }
};

// aFace's surroundings (a square CheckRules::surround times the box's longer side), seen in orientation aOrient.
ShapeLook LookAt(const cv::Mat &aPicture, const Detection &aFace, int32_t aOrient, const SearchNets &aNets,
                 const CheckRules &aRules);

// The face with its orientation by the check's rule: the orientation it was found in is looked at first;
// where it is not settled, the others too, and a face whose look in another orientation clearly wins takes
// that orientation and the box drawn around the landmarks there.
Detection CheckOrientation(const cv::Mat &aPicture, const Detection &aFace, const SearchNets &aNets,
                           const SearchRules &aRules);

// True when aFace's look in its orientation beats each of the other three by the check's margin.
bool OrientationConfirmed(const cv::Mat &aPicture, const Detection &aFace, const SearchNets &aNets,
                          const CheckRules &aRules);

}  // namespace quorvex::engine
