/*
 * Checks a caller's face box and finds the face's landmarks in a frame where the face stands
 * upright. checkFaceRegion rejects malformed or too small boxes and clips the rest to the picture.
 * An UprightFrame maps points and boxes between the picture and its turned form, and
 * uprightLandmarks runs the network on the turned crop alone, not on a turned copy of the whole
 * picture. Its marks stay in upright coordinates until toPicture takes them back.
 */
#include "FaceRegion.h"

#include "ErrorDefs.h"
#include "nets/FaceNet.h"
#include "nets/LandmarkNet.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>

namespace quorvex::engine {

UprightFrame::UprightFrame(cv::Size aPicture, int32_t aOrient)
    : FPicture(aPicture),
      FUpright(aOrient == FACE_ORIENT_90 || aOrient == FACE_ORIENT_270 ? cv::Size(aPicture.height, aPicture.width) : aPicture),
      FOrient(aOrient)
{
    CV_Assert(validOrientation(aOrient));
}

// Coordinates are edges, not pixel indices, hence W - x and not W - 1 - x. In a 640x480 picture at
// 90, (100, 50) becomes (430, 100), which toPicture maps back to (100, 50).
cv::Point2d UprightFrame::toUpright(cv::Point2d aPicture) const
{
    const double lW = FPicture.width, lH = FPicture.height;
    switch (FOrient) {
    case FACE_ORIENT_90: return {lH - aPicture.y, aPicture.x};
    case FACE_ORIENT_180: return {lW - aPicture.x, lH - aPicture.y};
    case FACE_ORIENT_270: return {aPicture.y, lW - aPicture.x};
    default: return aPicture;
    }
}

cv::Point2d UprightFrame::toPicture(cv::Point2d aUpright) const
{
    const double lW = FPicture.width, lH = FPicture.height;
    switch (FOrient) {
    case FACE_ORIENT_90: return {aUpright.y, lH - aUpright.x};
    case FACE_ORIENT_180: return {lW - aUpright.x, lH - aUpright.y};
    case FACE_ORIENT_270: return {lW - aUpright.y, aUpright.x};
    default: return aUpright;
    }
}

cv::Rect UprightFrame::toUpright(const cv::Rect &aPicture) const
{
    // A turn changes which corner is top left, so min and max sort them again: at 90 in a picture
    // 480 high, (100, 50) and (300, 250) become (430, 100) and (230, 300).
    const cv::Point2d lA = toUpright(cv::Point2d(aPicture.tl())), lB = toUpright(cv::Point2d(aPicture.br()));
    return {cv::Point(static_cast<int>(std::min(lA.x, lB.x)), static_cast<int>(std::min(lA.y, lB.y))),
            cv::Point(static_cast<int>(std::max(lA.x, lB.x)), static_cast<int>(std::max(lA.y, lB.y)))};
}

cv::Mat UprightFrame::crop(const cv::Mat &aPicture, const cv::Rect &aUpright) const
{
    // The picture box under aUpright: the same corners mapped back.
    const cv::Point2d lA = toPicture(cv::Point2d(aUpright.tl())), lB = toPicture(cv::Point2d(aUpright.br()));
    const cv::Rect lBox(cv::Point(static_cast<int>(std::min(lA.x, lB.x)), static_cast<int>(std::min(lA.y, lB.y))),
                        cv::Point(static_cast<int>(std::max(lA.x, lB.x)), static_cast<int>(std::max(lA.y, lB.y))));
    // The box must lie inside the picture, or OpenCV throws here. At orientation 0 the result
    // shares the picture's pixels, so writing to it would change the picture.
    const cv::Mat lPixels = aPicture(lBox);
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
    return aOrient == FACE_ORIENT_0 || aOrient == FACE_ORIENT_90 || aOrient == FACE_ORIENT_180 || aOrient == FACE_ORIENT_270;
}

int checkFaceRegion(const IMG_RECT &aBox, int32_t aOrient, cv::Size aPicture, cv::Rect &aClipped)
{
    if (!validOrientation(aOrient) || aBox.right <= aBox.left || aBox.bottom <= aBox.top)
        return MERR_INVALID_PARAM;
    // In 64 bits: a box may reach anywhere in the 32-bit range.
    const int64_t lLeft = std::max<int64_t>(aBox.left, 0), lTop = std::max<int64_t>(aBox.top, 0);
    const int64_t lRight = std::min<int64_t>(aBox.right, aPicture.width), lBottom = std::min<int64_t>(aBox.bottom, aPicture.height);
    // A box wholly outside the picture gives a difference of zero or less, so it counts as too
    // small, not as invalid; aClipped stays unwritten.
    if (lRight - lLeft < kMinFaceSide || lBottom - lTop < kMinFaceSide)
        return MERR_FACE_TOO_SMALL;
    aClipped = cv::Rect(static_cast<int>(lLeft), static_cast<int>(lTop), static_cast<int>(lRight - lLeft), static_cast<int>(lBottom - lTop));
    return MERR_NONE;
}

Landmarks68 uprightLandmarks(const cv::Mat &aPicture, const UprightFrame &aFrame, const cv::Rect &aBox)
{
    const std::vector<NetOutput> lOut = sharedFaceNet(FaceNetKind::Landmarks)->run(aFrame.crop(aPicture, aBox));
    Landmarks68 lMarks = landmarksInCrop(lOut.at(0), aBox.width, aBox.height);
    for (cv::Point2d &lPoint : lMarks.points)
        lPoint += cv::Point2d(aBox.tl());
    return lMarks;
}

}  // namespace quorvex::engine
