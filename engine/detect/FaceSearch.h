// The search plans around a detector network that the detection and tracking libraries share: which looks
// at a picture are taken and in what order (the geometry of a look: ViewGeometry.h; the found faces:
// FaceSet.h; the orientation check: OrientationCheck.h; the tuning values: SearchRules.h), their settings,
// and turning detections into the interface's rectangles.
#pragma once

#include "CommonDefs.h"
#include "detect/FaceSet.h"
#include "detect/SearchNets.h"
#include "detect/SearchRules.h"
#include "detect/ViewGeometry.h"

#include <opencv2/core.hpp>

#include <vector>

namespace quorvex::engine {

// Checks the settings shared by both libraries' initialisation (orientation priority, scale, maximum
// face count) against the ranges of face_detection.h.
bool ValidSettings(int32_t aOrientPriority, int32_t aScale, int32_t aMaxFace);

// The orientation codes (FACE_ORIENT_...) a priority searches, in order of preference.
std::vector<int32_t> OrientationsOf(int32_t aOrientPriority);

// The faces of a still picture for a priority's orientations, most prominent first (see OrderByProminence).
// Faces smaller than aMinSide are left out; with several orientations the first aMaxChecked faces get the
// orientation check. The passes are bounded: see face_detection.h for the plan and the worst case.
std::vector<Detection> SearchPicture(const cv::Mat &aPicture, const std::vector<int32_t> &aOrients, double aMinSide,
                                     size_t aMaxChecked, const SearchNets &aNets, const SearchRules &aRules);

// Runs aDetect on each orientation's turned picture and merges the faces, mapped back to the picture: a
// face found again in a later orientation replaces the earlier find only when it scores clearly higher
// (SearchRules::orientTieMargin), so the earlier (preferred) orientation wins ties. Faces smaller than
// aMinSide are left out, and so are weak finds (under SearchRules::turnedMinScore) of the orientations after
// the first. (The tracker's search: frames of a video keep one orientation, so it is chosen per frame by
// score.) The turned pictures are reduced to aMaxSide (the detector's input side).
std::vector<Detection> SearchOrientations(const cv::Mat &aPicture, const std::vector<int32_t> &aOrients,
                                          double aMinSide, int aMaxSide, const Detector &aDetect,
                                          const SearchRules &aRules);

// Runs the search; when it finds nothing, looks again at the picture centred on ever larger grey canvases
// (SearchRules::canvases). The detectors were trained on faces that leave room around them, so a face that
// fills the picture (a passport photo, a tight crop) scores too low; shrunk inside a canvas it looks like what
// they know. The canvases are reduced to aMaxSide, so they cost no copy of the picture at full size.
std::vector<Detection> DetectWithZoomOut(const cv::Mat &aPicture, int aMaxSide, const Detector &aSearch,
                                         const SearchRules &aRules);

// The smallest face size a scale setting allows in a picture: longer picture side / scale.
double MinFaceSide(int aWidth, int aHeight, int32_t aScale);

// The box rounded to whole pixels and clipped to the picture.
IMG_RECT ToRect(const Detection &aBox, int aWidth, int aHeight);

}  // namespace quorvex::engine
