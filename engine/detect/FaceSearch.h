// What the detection and tracking libraries share around a detector network: their settings, looking at a
// region of the picture turned to an orientation (a "view"), the still-picture search with its cheap checks,
// the order of the faces, and turning detections into the interface's rectangles.
#pragma once

#include "CommonDefs.h"
#include "nets/Detection.h"

#include <opencv2/core.hpp>

#include <functional>
#include <vector>

namespace quorvex::engine {

// Checks the settings shared by both libraries' initialisation (orientation priority, scale, maximum
// face count) against the ranges of face_detection.h.
bool ValidSettings(int32_t aOrientPriority, int32_t aScale, int32_t aMaxFace);

// The orientation codes (FACE_ORIENT_...) a priority searches, in order of preference.
std::vector<int32_t> OrientationsOf(int32_t aOrientPriority);

// A box found in the turned picture, in the coordinates of the original aWidth × aHeight picture, marked
// with the orientation.
Detection MapToOriginal(const Detection &aBox, int32_t aOrient, int aWidth, int aHeight);

using Detector = std::function<std::vector<Detection>(const cv::Mat &)>;

// A region of the picture (it may reach past the picture's edges: the outside is mid grey), seen turned by
// the clockwise rotation an orientation code names, so that faces of that orientation stand upright.
struct View {
    cv::Rect region;
    int32_t orient = FACE_ORIENT_0;
};

// The view as a small picture: the region shrunk so that its longer side is at most aMaxSide (never
// enlarged), then turned. Only the region is copied, never the whole picture.
cv::Mat RenderView(const cv::Mat &aPicture, const View &aView, int aMaxSide);
// aDetect on the rendered view; the boxes in picture coordinates, marked with the view's orientation.
std::vector<Detection> DetectInView(const cv::Mat &aPicture, const View &aView, int aMaxSide, const Detector &aDetect);

// A detector that reports the faces scoring above its second argument.
using ScoredDetector = std::function<std::vector<Detection>(const cv::Mat &, double)>;

// Up to four views side by side (2 × 2) in one aSide × aSide input of aDetect, each fitted to its quadrant:
// one pass looks at a face's surroundings, or at a canvas, in all four orientations. Each find says which
// view it lies in (by its centre) and is in picture coordinates, marked with that view's orientation.
struct MosaicFind {
    size_t view;
    Detection face;
};
std::vector<MosaicFind> DetectInMosaic(const cv::Mat &aPicture, const std::vector<View> &aViews, int aSide,
                                       const Detector &aDetect);

// The networks of a still-picture search: the reporting detector (its boxes are the ones reported, its input
// side fullSide) and the cheap detector, which gates further looks (input side quickSide) and checks each
// face's orientation (input side kCheckSide) before the reporting detector is asked to.
struct SearchNets {
    Detector full;
    int fullSide = 512;
    ScoredDetector quick;
    int quickSide = 320;
    ScoredDetector check;
};
// The orientation check's input: a 2 × 2 mosaic of the face's surroundings in the four orientations.
constexpr int kCheckSide = 192;

// The faces of a still picture for a priority's orientations, most prominent first (see OrderByProminence).
// Faces smaller than aMinSide are left out; with several orientations the first aMaxChecked faces get the
// orientation check. The passes are bounded: see face_detection.h for the rules and the worst case.
std::vector<Detection> SearchPicture(const cv::Mat &aPicture, const std::vector<int32_t> &aOrients, double aMinSide,
                                     size_t aMaxChecked, const SearchNets &aNets);

// Largest face first; ties (within 10 % of area) the higher score first.
void OrderByProminence(std::vector<Detection> &aFaces);

// Runs aDetect on each orientation's turned picture and merges the faces, mapped back to the picture: a
// face found again in a later orientation replaces the earlier find only when it scores clearly higher (by
// a margin of the score logits), so the earlier (preferred) orientation wins ties. Faces smaller than
// aMinSide are left out, and so are weak finds (score below 0.7) of the orientations after the first.
// (The tracker's search: frames of a video keep one orientation, so it is chosen per frame by score.)
// The turned pictures are reduced to aMaxSide (the detector's input side).
std::vector<Detection> SearchOrientations(const cv::Mat &aPicture, const std::vector<int32_t> &aOrients,
                                          double aMinSide, int aMaxSide, const Detector &aDetect);

// Runs the search; when it finds nothing, looks again at the picture centred on ever larger grey canvases.
// The detectors were trained on faces that leave room around them, so a face that fills the picture (a
// passport photo, a tight crop) scores too low; shrunk inside a canvas it looks like what they know. The
// canvases are reduced to aMaxSide, so they cost no copy of the picture at full size.
std::vector<Detection> DetectWithZoomOut(const cv::Mat &aPicture, int aMaxSide, const Detector &aSearch);

// Detections whose longer side is at least aMinSide pixels.
std::vector<Detection> KeepAtLeast(std::vector<Detection> aFaces, double aMinSide);
// The smallest face size a scale setting allows in a picture: longer picture side / scale.
double MinFaceSide(int aWidth, int aHeight, int32_t aScale);

// True when two boxes are one face (found twice, e.g. in two orientations).
bool SameFace(const Detection &aA, const Detection &aB);

// The box rounded to whole pixels and clipped to the picture.
IMG_RECT ToRect(const Detection &aBox, int aWidth, int aHeight);

}  // namespace quorvex::engine
