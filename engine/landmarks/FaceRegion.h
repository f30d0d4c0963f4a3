// What the recognition, age and gender libraries share about one face of a picture: checking its region,
// turning it upright (orientation codes of CommonDefs.h) and finding its 68 landmarks.
#pragma once

#include "CommonDefs.h"
#include "landmarks/Landmarks.h"
#include "nets/FaceNet.h"

#include <opencv2/core.hpp>

namespace quorvex::engine {

// A face whose box, clipped to the picture, is narrower or lower than this is too small to analyse.
constexpr int kMinFaceSide = 24;

// The picture turned so that a face with orientation code aOrient stands upright: the clockwise turn the code
// names (FACE_ORIENT_90: 90°, …). Maps points and boxes between the picture and the turned ("upright") frame
// without turning the whole picture; crops are cut from the picture and turned on their own.
class UprightFrame {
public:
    // aOrient must be one of FACE_ORIENT_0/90/180/270.
    UprightFrame(cv::Size aPicture, int32_t aOrient);

    cv::Size Size() const { return FUpright; }
    // Points in pixel-index coordinates (a pixel's centre at its integer position), as landmarks and the chip
    // transform use them.
    cv::Point2d ToPicture(cv::Point2d aUpright) const;
    cv::Point2d ToUpright(cv::Point2d aPicture) const;
    // Boxes: corners between pixels.
    cv::Rect ToUpright(const cv::Rect &aPicture) const;
    // The pixels of aUpright (a box of the upright frame, inside it), turned upright.
    cv::Mat Crop(const cv::Mat &aPicture, const cv::Rect &aUpright) const;

private:
    // Corner coordinates (0 at a pixel's edge).
    cv::Point2d CornerToPicture(cv::Point2d aUpright) const;
    cv::Point2d CornerToUpright(cv::Point2d aPicture) const;
    cv::Rect CornersToPicture(const cv::Rect &aUpright) const;

    cv::Size FPicture;
    cv::Size FUpright;
    int32_t FOrient;
};

bool ValidOrientation(int32_t aOrient);

// Checks a face box against a aPicture-sized picture: MERR_INVALID_PARAM for an unknown orientation code or a
// box without area (right <= left or bottom <= top); MERR_FACE_TOO_SMALL when the box lies outside the
// picture or its part inside is below kMinFaceSide. On success aClipped is that part.
int CheckFaceRegion(const IMG_RECT &aBox, int32_t aOrient, cv::Size aPicture, cv::Rect &aClipped);

// The landmarks of the face in aBox (a box of the upright frame, inside it), in upright-frame coordinates:
// the landmark network on the box's pixels, as the reference runs it on a detection box. With aPasses > 1
// the network runs again on the box a detector would have drawn around the points found (RefineBox), so that
// the result depends less on how the face was boxed.
Landmarks68 UprightLandmarks(FaceNet &aLandmarkNet, const cv::Mat &aPicture, const UprightFrame &aFrame,
                             const cv::Rect &aBox, int aPasses = 1);

// The box the reference's detector typically draws around a face with landmarks aMarks (the points' bounds
// reaching up to the forehead), clipped to a frame of aFrame.
cv::Rect RefineBox(const Landmarks68 &aMarks, cv::Size aFrame);

}  // namespace quorvex::engine
