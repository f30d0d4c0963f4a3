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
    CV_Assert(validOrientation(aOrient));
}

cv::Point2d UprightFrame::cornerToUpright(cv::Point2d aPicture) const
{
    const double lW = FPicture.width, lH = FPicture.height;
    switch (FOrient) {
    case FACE_ORIENT_90: return {lH - aPicture.y, aPicture.x};
    case FACE_ORIENT_180: return {lW - aPicture.x, lH - aPicture.y};
    case FACE_ORIENT_270: return {aPicture.y, lW - aPicture.x};
    default: return aPicture;
    }
}

cv::Point2d UprightFrame::cornerToPicture(cv::Point2d aUpright) const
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
cv::Point2d UprightFrame::toUpright(cv::Point2d aPicture) const
{
    return cornerToUpright(aPicture + cv::Point2d(0.5, 0.5)) - cv::Point2d(0.5, 0.5);
}

cv::Point2d UprightFrame::toPicture(cv::Point2d aUpright) const
{
    return cornerToPicture(aUpright + cv::Point2d(0.5, 0.5)) - cv::Point2d(0.5, 0.5);
}

namespace {

cv::Rect boxBetween(cv::Point2d aA, cv::Point2d aB)
{
    return {cv::Point(static_cast<int>(std::lround(std::min(aA.x, aB.x))),
                      static_cast<int>(std::lround(std::min(aA.y, aB.y)))),
            cv::Point(static_cast<int>(std::lround(std::max(aA.x, aB.x))),
                      static_cast<int>(std::lround(std::max(aA.y, aB.y))))};
}

}  // namespace

cv::Rect UprightFrame::toUpright(const cv::Rect &aPicture) const
{
    return boxBetween(cornerToUpright(cv::Point2d(aPicture.tl())), cornerToUpright(cv::Point2d(aPicture.br())));
}

cv::Rect UprightFrame::cornersToPicture(const cv::Rect &aUpright) const
{
    return boxBetween(cornerToPicture(cv::Point2d(aUpright.tl())), cornerToPicture(cv::Point2d(aUpright.br())));
}

cv::Mat UprightFrame::crop(const cv::Mat &aPicture, const cv::Rect &aUpright) const
{
    const cv::Mat lPixels = aPicture(cornersToPicture(aUpright));
    cv::Mat lTurned;
    switch (FOrient) {
    case FACE_ORIENT_90: cv::rotate(lPixels, lTurned, cv::ROTATE_90_CLOCKWISE); break;
    case FACE_ORIENT_180: cv::rotate(lPixels, lTurned, cv::ROTATE_180); break;
    case FACE_ORIENT_270: cv::rotate(lPixels, lTurned, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    default: lTurned = lPixels;
    }
    return lTurned;
}

bool validOrientation(int32_t aOrient)
{
    return aOrient == FACE_ORIENT_0 || aOrient == FACE_ORIENT_90 || aOrient == FACE_ORIENT_180 ||
           aOrient == FACE_ORIENT_270;
}

int checkFaceRegion(const IMG_RECT &aBox, int32_t aOrient, cv::Size aPicture, cv::Rect &aClipped)
{
    if (!validOrientation(aOrient) || aBox.right <= aBox.left || aBox.bottom <= aBox.top)
        return MERR_INVALID_PARAM;
    // In 64 bits: a box may reach anywhere in the 32-bit range.
    const int64_t lLeft = std::max<int64_t>(aBox.left, 0), lTop = std::max<int64_t>(aBox.top, 0);
    const int64_t lRight = std::min<int64_t>(aBox.right, aPicture.width),
                  lBottom = std::min<int64_t>(aBox.bottom, aPicture.height);
    if (lRight - lLeft < kMinFaceSide || lBottom - lTop < kMinFaceSide)
        return MERR_FACE_TOO_SMALL;
    aClipped = cv::Rect(static_cast<int>(lLeft), static_cast<int>(lTop), static_cast<int>(lRight - lLeft),
                        static_cast<int>(lBottom - lTop));
    return MERR_NONE;
}

cv::Rect refineBox(const Landmarks68 &aMarks, cv::Size aFrame)
{
    // Median offsets of the reference's SSD boxes from the landmarks' bounds on the demo pictures' faces, in
    // shares of the bounds' width and height.
    const cv::Rect2d lB = aMarks.bounds();
    const cv::Point lTl(static_cast<int>(std::floor(lB.x + 0.04 * lB.width)),
                        static_cast<int>(std::floor(lB.y - 0.35 * lB.height)));
    const cv::Point lBr(static_cast<int>(std::ceil(lB.br().x - 0.02 * lB.width)),
                        static_cast<int>(std::ceil(lB.br().y + 0.03 * lB.height)));
    return cv::Rect(lTl, lBr) & cv::Rect(cv::Point(0, 0), aFrame);
}

Landmarks68 uprightLandmarks(FaceNet &aLandmarkNet, const cv::Mat &aPicture, const UprightFrame &aFrame,
                             const cv::Rect &aBox, int aPasses)
{
    cv::Rect lBox = aBox;
    Landmarks68 lMarks;
    for (int lPass = 0; lPass < aPasses; ++lPass) {
        if (lPass > 0) {
            const cv::Rect lRefined = refineBox(lMarks, aFrame.size());
            if (lRefined.width < kMinFaceSide || lRefined.height < kMinFaceSide)
                break;
            lBox = lRefined;
        }
        const std::vector<NetOutput> lOut = aLandmarkNet.run(aFrame.crop(aPicture, lBox));
        lMarks = landmarksInCrop(lOut.at(0), lBox.width, lBox.height);
        for (cv::Point2d &lPoint : lMarks.points)
            lPoint += cv::Point2d(lBox.tl());
    }
    return lMarks;
}

}  // namespace quorvex::engine
