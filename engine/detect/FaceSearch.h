// What the detection and tracking libraries share around a detector network: their settings, searching
// the picture turned to each orientation, the second look at pictures that a face fills, and turning
// detections into the interface's rectangles.
#pragma once

#include "CommonDefs.h"
#include "nets/Detection.h"

#include <opencv2/core.hpp>

#include <functional>
#include <vector>

namespace quorvex::engine {

// Checks the settings shared by both libraries' initialisation (orientation priority, scale, maximum
// face count) against the ranges of face_detection.h.
bool validSettings(int32_t aOrientPriority, int32_t aScale, int32_t aMaxFace);

// The orientation codes (FACE_ORIENT_...) a priority searches, in order of preference.
std::vector<int32_t> orientationsOf(int32_t aOrientPriority);

// The picture turned by the clockwise rotation an orientation code names (the face then stands upright).
cv::Mat turnUpright(const cv::Mat &aPicture, int32_t aOrient);
// A box found in the turned picture, in the coordinates of the original aWidth × aHeight picture, marked
// with the orientation.
Detection mapToOriginal(const Detection &aBox, int32_t aOrient, int aWidth, int aHeight);

using Detector = std::function<std::vector<Detection>(const cv::Mat &)>;

// Runs aDetect on each orientation's turned picture and merges the faces, mapped back to the picture: a
// face found again in a later orientation replaces the earlier find only when it scores clearly higher (by
// a margin of the score logits), so the earlier (preferred) orientation wins ties. Faces smaller than
// aMinSide are left out, and so are weak finds (score below 0.7) of the orientations after the first.
std::vector<Detection> searchOrientations(const cv::Mat &aPicture, const std::vector<int32_t> &aOrients, double aMinSide,
                                          const Detector &aDetect);

// Runs the search; when it finds nothing, looks again at the picture centred on ever larger grey canvases.
// The detectors were trained on faces that leave room around them, so a face that fills the picture (a
// passport photo, a tight crop) scores too low; shrunk inside a canvas it looks like what they know.
std::vector<Detection> detectWithZoomOut(const cv::Mat &aPicture, const Detector &aSearch);

// Detections whose longer side is at least aMinSide pixels.
std::vector<Detection> keepAtLeast(std::vector<Detection> aFaces, double aMinSide);
// The smallest face size a scale setting allows in a picture: longer picture side / scale.
double minFaceSide(int aWidth, int aHeight, int32_t aScale);

// True when two boxes are one face (found twice, e.g. in two orientations).
bool sameFace(const Detection &aA, const Detection &aB);

// The box rounded to whole pixels and clipped to the picture.
IMG_RECT toRect(const Detection &aBox, int aWidth, int aHeight);

}  // namespace quorvex::engine
