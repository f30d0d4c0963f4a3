// The geometry of the search's looks: a region of the picture turned to an orientation (a "view"), fitted to a
// network's input alone or four to a mosaic, the tiles of a large picture, and the boxes found there mapped
// back to the picture.
#pragma once

#include "CommonDefs.h"
#include "nets/Detection.h"

#include <opencv2/core.hpp>

#include <functional>
#include <vector>

namespace quorvex::engine {

using Detector = std::function<std::vector<Detection>(const cv::Mat &)>;

// A box found in the picture turned by aOrient, in the coordinates of the original aWidth × aHeight picture,
// marked with the orientation.
Detection MapToOriginal(const Detection &aBox, int32_t aOrient, int aWidth, int aHeight);

// A region of the picture (it may reach past the picture's edges: the outside is mid grey), seen turned by
// the clockwise rotation an orientation code names, so that faces of that orientation stand upright.
struct View {
    cv::Rect region;
    int32_t orient = FACE_ORIENT_0;
};

// The view as a small picture: the region fitted so that its longer side is aMaxSide, then turned. An upright
// view inside the picture is used as it is (no copy, whatever its size: the networks sample their input from
// it directly, as the reference does); otherwise only the region is copied, never the whole picture.
cv::Mat RenderView(const cv::Mat &aPicture, const View &aView, int aMaxSide);
// aDetect on the rendered view; the boxes in picture coordinates, marked with the view's orientation.
std::vector<Detection> DetectInView(const cv::Mat &aPicture, const View &aView, int aMaxSide, const Detector &aDetect);

// Up to four views side by side (2 × 2) in one aSide × aSide input of aDetect, each fitted to its quadrant:
// one pass looks at a face's surroundings, or at a canvas, in all four orientations. Each find says which
// view it lies in (by its centre) and is in picture coordinates, marked with that view's orientation.
struct MosaicFind {
    size_t view;
    Detection face;
};
std::vector<MosaicFind> DetectInMosaic(const cv::Mat &aPicture, const std::vector<View> &aViews, int aSide,
                                       const Detector &aDetect);
// The finds' faces.
std::vector<Detection> FacesOf(const std::vector<MosaicFind> &aFinds);

// The four orientation codes, upright first.
constexpr int32_t kAllOrients[] = {FACE_ORIENT_0, FACE_ORIENT_90, FACE_ORIENT_180, FACE_ORIENT_270};
// The four orientations of one region, in the order of kAllOrients.
std::vector<View> AllTurns(const cv::Rect &aRegion);

cv::Rect WholeOf(const cv::Mat &aPicture);
// A square region aFactor times the box's longer side, centred on it.
cv::Rect SurroundOf(const Detection &aBox, double aFactor);
// The picture centred on a square grey canvas aFactor times its longer side.
cv::Rect CanvasOf(const cv::Mat &aPicture, double aFactor);

// The picture reduced once, its longer side at most aSide (never enlarged), for the looks that need no more;
// scale: picture pixels per reduced pixel.
struct Reduced {
    cv::Mat picture;
    double scale = 1;
};
Reduced ReducedOf(const cv::Mat &aPicture, int aSide);
// The boxes with their coordinates multiplied by aScale (from a reduced picture's pixels to the picture's).
std::vector<Detection> ScaledBy(std::vector<Detection> aFaces, double aScale);

// The tiles of an aSize picture that bring a face of aMinSide to aFaceAtInput pixels at a network's aInputSide
// input: none when the whole picture does; otherwise squares small enough, overlapping by the smallest face
// the whole picture's pass brings there, so that every face of at least aMinSide lies whole in a tile or is
// found by that pass (within a pixel: the tiles' edges are rounded to whole pixels). At most aMaxPerAxis tiles
// along a side: where that would leave gaps the tiles grow.
std::vector<cv::Rect> TilesFor(cv::Size aSize, double aMinSide, int aInputSide, double aFaceAtInput, int aMaxPerAxis);

}  // namespace quorvex::engine
