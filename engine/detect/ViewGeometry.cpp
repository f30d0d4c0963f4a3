/*
 * Cuts regions out of a picture, scales and turns them for a detector, and carries the boxes it
 * finds back to picture coordinates. On the way in a region passes through Fitted and then Turned,
 * alone in DetectInView or with up to three others in DetectInMosaic. The way back undoes this in
 * reverse: MapToOriginal removes the turn, then ToPicture applies scale and offset. The remaining
 * functions choose what to look at: tiles, surroundings, canvases or a reduced picture. No state
 * is kept between calls, but some results share pixels with the picture passed in.
 */
#include "detect/ViewGeometry.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace quorvex::engine {
namespace {

// Mid grey: the least surprising surround for the networks, whose inputs are centred near 128.
const cv::Scalar kCanvasGrey(128, 128, 128);

// An upright picture comes back as a second header on the same pixels, so writing to the result
// would change the source; the three turns allocate new pixels.
cv::Mat Turned(const cv::Mat &aPicture, int32_t aOrient)
{
    cv::Mat lTurned;
    switch (aOrient) {
    case FACE_ORIENT_90: cv::rotate(aPicture, lTurned, cv::ROTATE_90_CLOCKWISE); return lTurned;
    case FACE_ORIENT_180: cv::rotate(aPicture, lTurned, cv::ROTATE_180); return lTurned;
    case FACE_ORIENT_270: cv::rotate(aPicture, lTurned, cv::ROTATE_90_COUNTERCLOCKWISE); return lTurned;
    default: return aPicture;
    }
}

// The region's pixels fitted to aMaxSide (shrunk by area averaging, or enlarged), the outside mid grey.
cv::Mat Fitted(const cv::Mat &aPicture, const cv::Rect &aRegion, int aMaxSide)
{
    // One scale serves both axes: a 200 × 100 region at aMaxSide 50 gets 0.25 and becomes 50 × 25.
    // The minimum of 1 keeps a very thin region from rounding to an empty size.
    const double lScale = static_cast<double>(aMaxSide) / std::max(aRegion.width, aRegion.height);
    const cv::Size lSize(std::max(1, static_cast<int>(std::lround(aRegion.width * lScale))),
                         std::max(1, static_cast<int>(std::lround(aRegion.height * lScale))));
    cv::Mat lOut(lSize, aPicture.type(), kCanvasGrey);
    const cv::Rect lInside = aRegion & WholeOf(aPicture);
    if (lInside.empty())
        return lOut;
    // Where the picture's part lands on the canvas. With region (-100, -100, 400, 400), a 200 ×
    // 200 picture and aMaxSide 100, the scale is 0.25 and the pixels fill 25 to 75 on both axes,
    // with grey around them.
    const int lX0 = static_cast<int>(std::lround((lInside.x - aRegion.x) * lScale));
    const int lY0 = static_cast<int>(std::lround((lInside.y - aRegion.y) * lScale));
    const int lX1 = static_cast<int>(std::lround((lInside.br().x - aRegion.x) * lScale));
    const int lY1 = static_cast<int>(std::lround((lInside.br().y - aRegion.y) * lScale));
    // Forcing at least one pixel can push a sliver at the far edge past the canvas, hence the clip
    // here and the empty test below.
    const cv::Rect lTarget = cv::Rect(lX0, lY0, std::max(1, lX1 - lX0), std::max(1, lY1 - lY0)) & cv::Rect({}, lSize);
    // lOut(lTarget) already has the size and type resize produces, so the pixels are written into
    // lOut itself and no new output is allocated.
    if (!lTarget.empty())
        cv::resize(aPicture(lInside), lOut(lTarget), lTarget.size(), 0, 0,
                   lScale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    return lOut;
}

// A view is used as it is (no copy) when it is upright and inside the picture: the networks sample their
// input from it directly, exactly as the reference does.
bool UsedAsItIs(const cv::Mat &aPicture, const View &aView)
{
    return aView.orient == FACE_ORIENT_0 && (aView.region & WholeOf(aPicture)) == aView.region;
}

// Start positions of tiles of side aTile along a side of aLength, evenly spread, neighbours overlapping by
// at least aOverlap, at most aMaxCount of them.
std::vector<int> TileStarts(int aLength, double aTile, double aOverlap, int aMaxCount)
{
    if (aLength <= aTile)
        return {0};
    // Length 1000, tile 400 and overlap 100 give ceil(600 / 300) + 1 = 3 tiles, starting at 0, 300
    // and 600. The count is at least 2 here unless aMaxCount is 1; TilesFor then makes the tile as
    // long as the longer side, so the early return is taken and lCount - 1 is not zero.
    const int lCount = std::min(aMaxCount, static_cast<int>(std::ceil((aLength - aTile) / (aTile - aOverlap))) + 1);
    std::vector<int> lStarts;
    for (int i = 0; i < lCount; ++i)
        lStarts.push_back(static_cast<int>(std::lround(i * (aLength - aTile) / (lCount - 1))));
    return lStarts;
}

}  // namespace

Detection MapToOriginal(const Detection &aBox, int32_t aOrient, int aWidth, int aHeight)
{
    Detection lOut = aBox;
    switch (aOrient) {
    // In a picture 100 wide and 50 high, a turned box with left 10, top 20, right 15, bottom 30
    // becomes left 20, top 35, right 30, bottom 40. Left and right trade places in the subtraction
    // so that top stays below bottom in value.
    case FACE_ORIENT_90:  // turned clockwise: x' = H - y, y' = x
        lOut.left = aBox.top;
        lOut.right = aBox.bottom;
        lOut.top = aHeight - aBox.right;
        lOut.bottom = aHeight - aBox.left;
        break;
    case FACE_ORIENT_180:
        lOut.left = aWidth - aBox.right;
        lOut.right = aWidth - aBox.left;
        lOut.top = aHeight - aBox.bottom;
        lOut.bottom = aHeight - aBox.top;
        break;
    case FACE_ORIENT_270:  // turned counter-clockwise: x' = y, y' = W - x
        lOut.left = aWidth - aBox.bottom;
        lOut.right = aWidth - aBox.top;
        lOut.top = aBox.left;
        lOut.bottom = aBox.right;
        break;
    default: break;
    }
    lOut.orient = aOrient;
    return lOut;
}

namespace {

// A box found in a view rendered at aRendered (its size before turning), in picture coordinates. An upright
// view keeps the orientation the box has (a search of its own may have turned it).
Detection ToPicture(const Detection &aBox, const View &aView, cv::Size aRendered)
{
    // The turn has to be undone first, while the box is still in rendered pixels: the scales and
    // offset below belong to the unturned axes.
    Detection lFace =
        aView.orient == FACE_ORIENT_0 ? aBox : MapToOriginal(aBox, aView.orient, aRendered.width, aRendered.height);
    // Each axis has its own scale because Fitted rounds width and height separately. For a view
    // used as it is both are 1 and only the offset matters.
    const double lScaleX = static_cast<double>(aView.region.width) / aRendered.width;
    const double lScaleY = static_cast<double>(aView.region.height) / aRendered.height;
    lFace.left = aView.region.x + lFace.left * lScaleX;
    lFace.right = aView.region.x + lFace.right * lScaleX;
    lFace.top = aView.region.y + lFace.top * lScaleY;
    lFace.bottom = aView.region.y + lFace.bottom * lScaleY;
    return lFace;
}

}  // namespace

cv::Mat RenderView(const cv::Mat &aPicture, const View &aView, int aMaxSide)
{
    // This is a window on aPicture's own pixels and may be larger than aMaxSide, so callers must
    // take the size from the result.
    if (UsedAsItIs(aPicture, aView))
        return aPicture(aView.region);
    return Turned(Fitted(aPicture, aView.region, aMaxSide), aView.orient);
}

std::vector<Detection> DetectInView(const cv::Mat &aPicture, const View &aView, int aMaxSide, const Detector &aDetect)
{
    const cv::Mat lView = RenderView(aPicture, aView, aMaxSide);
    const bool lSideways = aView.orient == FACE_ORIENT_90 || aView.orient == FACE_ORIENT_270;
    // ToPicture needs the size before the turn, so rows and columns are swapped back after a
    // quarter turn.
    const cv::Size lRendered = lSideways ? cv::Size(lView.rows, lView.cols) : lView.size();
    std::vector<Detection> lFaces;
    for (const Detection &lBox : aDetect(lView))
        lFaces.push_back(ToPicture(lBox, aView, lRendered));
    return lFaces;
}

std::vector<MosaicFind> DetectInMosaic(const cv::Mat &aPicture, const std::vector<View> &aViews, int aSide,
                                       const Detector &aDetect)
{
    const int lQuarter = aSide / 2;
    cv::Mat lMosaic(aSide, aSide, aPicture.type(), kCanvasGrey);
    std::vector<cv::Size> lRendered;
    cv::Mat lPart;
    // Views fill the quadrants row by row, 0 and 1 above, 2 and 3 below; any past the fourth are
    // ignored.
    for (size_t i = 0; i < aViews.size() && i < 4; ++i) {
        // Only the preceding view is compared, so turns of one region must be adjacent to share
        // the work, as AllTurns lists them.
        if (i == 0 || aViews[i].region != aViews[i - 1].region)  // the turns of one region are fitted once
            lPart = Fitted(aPicture, aViews[i].region, lQuarter);
        lRendered.push_back(lPart.size());
        const cv::Mat lTurned = Turned(lPart, aViews[i].orient);
        // A quarter turn swaps the sides but the longer one is still lQuarter, so the part fits
        // its quadrant, placed at the top left corner.
        lTurned.copyTo(lMosaic(cv::Rect(static_cast<int>(i % 2) * lQuarter, static_cast<int>(i / 2) * lQuarter,
                                        lTurned.cols, lTurned.rows)));
    }
    std::vector<MosaicFind> lFinds;
    for (Detection lBox : aDetect(lMosaic)) {
        // With lQuarter 320, a box spanning 400 to 500 across and 10 to 90 down has its centre at
        // (450, 50): column 1, row 0, view 1. The clamp keeps a centre outside the mosaic in the
        // nearest quadrant.
        const int lCol = std::clamp(static_cast<int>((lBox.left + lBox.right) / 2) / lQuarter, 0, 1);
        const int lRow = std::clamp(static_cast<int>((lBox.top + lBox.bottom) / 2) / lQuarter, 0, 1);
        const size_t lPart = static_cast<size_t>(lRow * 2 + lCol);
        // With fewer than four views some quadrants are plain grey; a box reported there belongs
        // to no view and is dropped.
        if (lPart >= lRendered.size())
            continue;
        lBox.left -= lCol * lQuarter;
        lBox.right -= lCol * lQuarter;
        lBox.top -= lRow * lQuarter;
        lBox.bottom -= lRow * lQuarter;
        Detection lFace = ToPicture(lBox, aViews[lPart], lRendered[lPart]);
        // ToPicture leaves an upright view's box with the orientation the detector gave it; here
        // the view's own orientation replaces it.
        lFace.orient = aViews[lPart].orient;
        lFinds.push_back({lPart, lFace});
    }
    return lFinds;
}

std::vector<Detection> FacesOf(const std::vector<MosaicFind> &aFinds)
{
    std::vector<Detection> lFaces;
    for (const MosaicFind &lFind : aFinds)
        lFaces.push_back(lFind.face);
    return lFaces;
}

std::vector<View> AllTurns(const cv::Rect &aRegion)
{
    std::vector<View> lViews;
    for (const int32_t lOrient : kAllOrients)
        lViews.push_back({aRegion, lOrient});
    return lViews;
}

cv::Rect WholeOf(const cv::Mat &aPicture)
{
    return {0, 0, aPicture.cols, aPicture.rows};
}

cv::Rect SurroundOf(const Detection &aBox, double aFactor)
{
    // A box from (10, 20) to (30, 60) with factor 2 gives side 80 and the region (-20, 0, 80, 80).
    // Negative starts are allowed, since Fitted fills the outside; the minimum of 1 keeps a box
    // without area from giving an empty region.
    const double lSide = std::max(1.0, std::max(aBox.right - aBox.left, aBox.bottom - aBox.top) * aFactor);
    const double lX = (aBox.left + aBox.right - lSide) / 2, lY = (aBox.top + aBox.bottom - lSide) / 2;
    const int lS = static_cast<int>(std::lround(lSide));
    return {static_cast<int>(std::lround(lX)), static_cast<int>(std::lround(lY)), lS, lS};
}

cv::Rect CanvasOf(const cv::Mat &aPicture, double aFactor)
{
    return SurroundOf({0, 0, static_cast<double>(aPicture.cols), static_cast<double>(aPicture.rows)}, aFactor);
}

Reduced ReducedOf(const cv::Mat &aPicture, int aSide)
{
    // A picture that is small enough is returned sharing its pixels, not copied.
    if (std::max(aPicture.cols, aPicture.rows) <= aSide)
        return {aPicture, 1};
    cv::Mat lSmall = Fitted(aPicture, WholeOf(aPicture), aSide);
    // Taken from the width actually produced, after rounding, and before lSmall is moved from.
    const double lScale = static_cast<double>(aPicture.cols) / lSmall.cols;
    return {std::move(lSmall), lScale};
}

std::vector<Detection> ScaledBy(std::vector<Detection> aFaces, double aScale)
{
    return Stretched(std::move(aFaces), aScale, aScale);
}

std::vector<cv::Rect> TilesFor(cv::Size aSize, double aMinSide, int aInputSide, double aFaceAtInput, int aMaxPerAxis)
{
    // The smallest face side, in picture pixels, that the whole picture's pass brings to
    // aFaceAtInput: a longer side of 4000 with input 640 and 16 pixels wanted gives 100.
    const double lWholeFinds = std::max(aSize.width, aSize.height) * aFaceAtInput / aInputSide;
    if (aMinSide >= lWholeFinds)
        return {};
    const double lLonger = std::max(aSize.width, aSize.height);
    // The second term is the tile at which aMaxPerAxis tiles with this overlap just span the
    // longer side. With the numbers above, aMinSide 20 asks for tiles of 800, but a maximum of 3
    // needs (4000 + 2 × 100) / 3 = 1400, starting at 0, 1300 and 2600.
    const double lTile =
        std::max(aMinSide * aInputSide / aFaceAtInput, (lLonger + (aMaxPerAxis - 1) * lWholeFinds) / aMaxPerAxis);
    std::vector<cv::Rect> lTiles;
    // Along a side shorter than the tile there is one start, 0, and the tile is cut to that side,
    // so it need not be square.
    const int lTileW = std::min(aSize.width, static_cast<int>(std::lround(lTile)));
    const int lTileH = std::min(aSize.height, static_cast<int>(std::lround(lTile)));
    for (const int lY : TileStarts(aSize.height, lTile, lWholeFinds, aMaxPerAxis))
        for (const int lX : TileStarts(aSize.width, lTile, lWholeFinds, aMaxPerAxis))
            lTiles.emplace_back(lX, lY, lTileW, lTileH);
    return lTiles;
}

}  // namespace quorvex::engine
