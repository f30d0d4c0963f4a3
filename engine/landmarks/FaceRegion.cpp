/*
 * Checks a face's box, converts between the picture and the frame in which the face stands
 * upright, and finds landmarks in that frame. CheckFaceRegion clips a box in picture coordinates,
 * UprightFrame::ToUpright takes such a box into the upright frame, and UprightLandmarks expects it
 * there. The conversions all rest on one pair of inverse corner mappings, with a half-pixel shift
 * added for points. Pixels are cut out before they are turned, so the cost follows the crop and
 * not the picture.
 */
#include "landmarks/FaceRegion.h"

#include "ErrorDefs.h"
#include "nets/FaceNet.h"
#include "nets/LandmarkNet.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>

namespace quorvex::engine {

UprightFrame::UprightFrame(cv::Size aPicture, int32_t aOrient)
    : FPicture(aPicture),
      FUpright(aOrient == FACE_ORIENT_90 || aOrient == FACE_ORIENT_270 ? cv::Size(aPicture.height, aPicture.width)
                                                                       : aPicture),
      FOrient(aOrient)
{
    // The switches on FOrient treat every other value as upright, so an unknown code has to be
    // stopped here; CV_Assert throws.
    CV_Assert(ValidOrientation(aOrient));
}

// In a picture 100 wide and 50 high, FACE_ORIENT_90 takes corner (20, 10) to (40, 20), and
// CornerToPicture takes that back to (20, 10). The two switches must stay exact inverses.
cv::Point2d UprightFrame::CornerToUpright(cv::Point2d aPicture) const
{
    const double lW = FPicture.width, lH = FPicture.height;
    switch (FOrient) {
    case FACE_ORIENT_90: return {lH - aPicture.y, aPicture.x};
    case FACE_ORIENT_180: return {lW - aPicture.x, lH - aPicture.y};
    case FACE_ORIENT_270: return {aPicture.y, lW - aPicture.x};
    default: return aPicture;
    }
}

cv::Point2d UprightFrame::CornerToPicture(cv::Point2d aUpright) const
{
    const double lW = FPicture.width, lH = FPicture.height;
    switch (FOrient) {
    case FACE_ORIENT_90: return {aUpright.y, lH - aUpright.x};
    case FACE_ORIENT_180: return {lW - aUpright.x, lH - aUpright.y};
    case FACE_ORIENT_270: return {lW - aUpright.y, aUpright.x};
    default: return aUpright;
    }
}

// A pixel's centre lies half a pixel from its corner.
cv::Point2d UprightFrame::ToUpright(cv::Point2d aPicture) const
{
    // With height 50 and FACE_ORIENT_90, pixel (0, 0) goes through (0.5, 0.5) and (49.5, 0.5) to
    // (49, 0), the last column. Without the shift it would land at 50, outside the frame.
    return CornerToUpright(aPicture + cv::Point2d(0.5, 0.5)) - cv::Point2d(0.5, 0.5);
}

cv::Point2d UprightFrame::ToPicture(cv::Point2d aUpright) const
{
    return CornerToPicture(aUpright + cv::Point2d(0.5, 0.5)) - cv::Point2d(0.5, 0.5);
}

namespace {

// A turn changes which corner is top left, so the corners are sorted again. Under FACE_ORIENT_90
// at height 50, (20, 10) and (30, 15) become (40, 20) and (35, 30), giving the box from (35, 20)
// to (40, 30).
cv::Rect BoxBetween(cv::Point2d aA, cv::Point2d aB)
{
    return {cv::Point(static_cast<int>(std::lround(std::min(aA.x, aB.x))),
                      static_cast<int>(std::lround(std::min(aA.y, aB.y)))),
            cv::Point(static_cast<int>(std::lround(std::max(aA.x, aB.x))),
                      static_cast<int>(std::lround(std::max(aA.y, aB.y))))};
}

}  // namespace

cv::Rect UprightFrame::ToUpright(const cv::Rect &aPicture) const
{
    return BoxBetween(CornerToUpright(cv::Point2d(aPicture.tl())), CornerToUpright(cv::Point2d(aPicture.br())));
}

cv::Rect UprightFrame::CornersToPicture(const cv::Rect &aUpright) const
{
    return BoxBetween(CornerToPicture(cv::Point2d(aUpright.tl())), CornerToPicture(cv::Point2d(aUpright.br())));
}

cv::Mat UprightFrame::Crop(const cv::Mat &aPicture, const cv::Rect &aUpright) const
{
    // For an upright face the result is a window on aPicture's pixels; the other orientations
    // produce a new picture.
    const cv::Mat lPixels = aPicture(CornersToPicture(aUpright));
    cv::Mat lTurned;
    switch (FOrient) {
    case FACE_ORIENT_90: cv::rotate(lPixels, lTurned, cv::ROTATE_90_CLOCKWISE); break;
    case FACE_ORIENT_180: cv::rotate(lPixels, lTurned, cv::ROTATE_180); break;
    case FACE_ORIENT_270: cv::rotate(lPixels, lTurned, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    default: lTurned = lPixels;
    }
    return lTurned;
}

bool ValidOrientation(int32_t aOrient)
{
    return aOrient == FACE_ORIENT_0 || aOrient == FACE_ORIENT_90 || aOrient == FACE_ORIENT_180 ||
           aOrient == FACE_ORIENT_270;
}

int CheckFaceRegion(const IMG_RECT &aBox, int32_t aOrient, cv::Size aPicture, cv::Rect &aClipped)
{
    if (!ValidOrientation(aOrient) || aBox.right <= aBox.left || aBox.bottom <= aBox.top)
        return MERR_INVALID_PARAM;
    // In 64 bits: a box may reach anywhere in the 32-bit range.
    const int64_t lLeft = std::max<int64_t>(aBox.left, 0), lTop = std::max<int64_t>(aBox.top, 0);
    const int64_t lRight = std::min<int64_t>(aBox.right, aPicture.width),
                  lBottom = std::min<int64_t>(aBox.bottom, aPicture.height);
    // A box wholly outside gives a negative or zero difference and fails here too. A box from 90
    // to 130 in a picture 100 wide keeps only 10 pixels and is refused. aClipped is left untouched
    // on both errors.
    if (lRight - lLeft < kMinFaceSide || lBottom - lTop < kMinFaceSide)
        return MERR_FACE_TOO_SMALL;
    aClipped = cv::Rect(static_cast<int>(lLeft), static_cast<int>(lTop), static_cast<int>(lRight - lLeft),
                        static_cast<int>(lBottom - lTop));
    return MERR_NONE;
}

cv::Rect RefineBox(const Landmarks68 &aMarks, cv::Size aFrame)
{
    // Median offsets of the reference's SSD boxes from the landmarks' bounds on the demo pictures' faces, in
    // shares of the bounds' width and height.
    const cv::Rect2d lB = aMarks.Bounds();
    // Floor here and ceil below round the box outwards. Bounds at (100, 200) of size 100 × 100
    // give the corners (104, 165) and (198, 303) before clipping.
    const cv::Point lTl(static_cast<int>(std::floor(lB.x + 0.04 * lB.width)),
                        static_cast<int>(std::floor(lB.y - 0.35 * lB.height)));
    const cv::Point lBr(static_cast<int>(std::ceil(lB.br().x - 0.02 * lB.width)),
                        static_cast<int>(std::ceil(lB.br().y + 0.03 * lB.height)));
    return cv::Rect(lTl, lBr) & cv::Rect(cv::Point(0, 0), aFrame);
}

Landmarks68 UprightLandmarks(FaceNet &aLandmarkNet, const cv::Mat &aPicture, const UprightFrame &aFrame,
                             const cv::Rect &aBox, int aPasses)
{
    cv::Rect lBox = aBox;
    Landmarks68 lMarks;
    for (int lPass = 0; lPass < aPasses; ++lPass) {
        if (lPass > 0) {
            // RefineBox works in the upright frame, which is why each pass ends by moving its
            // points there. Its clipping also keeps the next crop inside the frame.
            const cv::Rect lRefined = RefineBox(lMarks, aFrame.Size());
            // Points that give a tiny or empty box end the passes early, and the landmarks of the
            // pass before are returned.
            if (lRefined.width < kMinFaceSide || lRefined.height < kMinFaceSide)
                break;
            lBox = lRefined;
        }
        const std::vector<NetOutput> lOut = aLandmarkNet.Run(aFrame.Crop(aPicture, lBox));
        // The points are relative to the crop, so the box's corner is added below. With aPasses
        // below 1 the network never runs and lMarks is returned as constructed.
        lMarks = LandmarksInCrop(lOut.at(0), lBox.width, lBox.height);
        for (cv::Point2d &lPoint : lMarks.points)
            lPoint += cv::Point2d(lBox.tl());
    }
    return lMarks;
}

}  // namespace quorvex::engine
