#include "detect/FaceSearch.h"

#include "face_detection.h"
#include "runtime/Boxes.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace quorvex::engine {
namespace {

// Canvas sides of the further looks, in multiples of the picture's longer side, tried in turn until one
// finds a face (2.0 alone finds a face in 96 of the 110 age/gender crops, the three together in 107).
constexpr double kZoomOutCanvases[] = {2.0, 3.0, 4.5};
// Mid grey: the least surprising surround for the networks, whose inputs are centred near 128.
const cv::Scalar kCanvasGrey(128, 128, 128);
// The smallest face, in pixels of the network's input, that the reporting detector finds reliably; below it
// the picture is searched in tiles as well.
constexpr double kSmallestFaceAtInput = 32;
// Where it scores them reliably: a picture where nothing is found is searched again in tiles that bring the
// smallest allowed face to this size (a 111-px face in a 1600-px grey canvas scores 0.48 on the whole
// picture, just under the threshold). The SSD looks only at the tiles where a face is hinted (SearchTiles).
constexpr double kReliableFaceAtInput = 48;
// Scale 64 needs 5 tiles along a side (tiles a quarter of the side, overlapping by a sixteenth).
constexpr int kMaxTilesPerAxis = 5;
// The cheap detector's finds that open a further look: its own default threshold.
constexpr double kGateScore = 0.5;
// A find of the upright pass too small to report but at least this share of the smallest allowed face opens
// the tiles it lies in: at low resolution the SSD boxes a small face smaller than it is (a 105-px face in a
// 1600-px grey canvas: 77 × 96 at 0.86), in a tile at its size. Where the pass finds nothing there, the
// cheap detector decides; its scores on faces of 30 px at its input are too weak for it to decide alone.
constexpr double kTileHintShare = 0.5;
// Two orientations of one face tie unless one's score logit is this much higher. Scores crowd near 1, so
// they are compared as logits: a sideways face seen upright still scores 0.96 where its upright view scores
// 0.996 (logits 3.2 and 5.5).
constexpr double kOrientTieMargin = 0.5;

// In a search of several orientations, the ones after the first (preferred) one must score at least this:
// the turned views produce more weak false faces (clothes, hands) than the upright one, while genuinely
// turned faces score above 0.95 there.
constexpr double kTurnedMinScore = 0.7;

// The orientation check: a face's surroundings (kCheckSurround times its side, the face in the middle) in
// the four orientations side by side, where the face is large. An orientation's evidence from a detector is
// the best score of its finds centred inside the face's box (scores below kCheckFloorScore count as that).
constexpr double kCheckSurround = 2.0;
// A turned view's cheap finds looked at again on their surroundings: at most this many per view.
constexpr size_t kMaxConfirmed = 2;
constexpr double kCheckFloorScore = 0.05;
// Rule: a face keeps the orientation it was found in (upright for the upright pass) unless the evidence for
// another is clearly better. The tiny detector's evidence comes first and is cheap; only when another
// orientation's score logit comes within kCheckDoubt of the found one does the SSD look as well (one pass),
// and then the turn wins when its added logits (tiny + SSD) beat the found orientation's by kCheckMargin and
// one of the two scores it at least kCheckMinScore.
// Why: on a whole 512² picture the SSD's score does not tell orientations apart (a small upright face turned
// 180° may score higher, a sideways face seen upright still scores 0.97), while at the check's resolution
// both detectors' scores drop for a face on its side or head, each with its own mistakes. Measured on the
// first faces of 258 pictures (robustness, verification and demo pictures, with every score logged): the SSD
// alone with margin 1 turned 108 of 113 turned faces right, the tiny detector alone 99, the two added all
// 113, and all 145 upright faces stayed upright. Asking the SSD only where the tiny detector scores another
// orientation at least as high as the found one (kCheckDoubt 0) asks it for 2 of 162 upright faces (38 of
// 276 faces in all) and loses 2 of the 113 turned faces; a doubt of 1 asks for 24 and loses none.
constexpr double kCheckDoubt = 0;
// The SSD looks as well, whatever the cheap detector says, at a find boxed more than this much wider than
// tall across its own orientation: upright faces found upright measured 0.64-1.09 (122 faces of the
// verification and age/gender pictures), sideways faces seen upright 1.6-2.1.
constexpr double kWideFace = 1.3;
// At a weak find (under kTurnedMinScore) the SSD looks unless the cheap detector's logit for the found
// orientation leads every other by this much. A sideways face filling a small picture, found upright at 0.57,
// had the cheap detector's upright lead it by 0.73 (0.56 against 0.38; the SSD: 0.57 against 0.92), while the
// two weak upright faces of the demo pictures (0.62, 0.70) led by 1.13 and 1.72.
constexpr double kWeakDoubt = 1.0;
constexpr double kCheckMinScore = 0.5;
constexpr double kCheckMargin = 1.0;
constexpr int32_t kAllOrients[] = {FACE_ORIENT_0, FACE_ORIENT_90, FACE_ORIENT_180, FACE_ORIENT_270};

double Logit(double aScore)
{
    const double lP = std::clamp(aScore, 1e-7, 1 - 1e-7);
    return std::log(lP / (1 - lP));
}

cv::Rect WholeOf(const cv::Mat &aPicture)
{
    return {0, 0, aPicture.cols, aPicture.rows};
}

// A square region aFactor times the longer side of aBox, centred on it.
cv::Rect SurroundOf(double aLeft, double aTop, double aRight, double aBottom, double aFactor)
{
    const double lSide = std::max(1.0, std::max(aRight - aLeft, aBottom - aTop) * aFactor);
    const double lX = (aLeft + aRight - lSide) / 2, lY = (aTop + aBottom - lSide) / 2;
    const int lS = static_cast<int>(std::lround(lSide));
    return {static_cast<int>(std::lround(lX)), static_cast<int>(std::lround(lY)), lS, lS};
}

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
    const double lScale = static_cast<double>(aMaxSide) / std::max(aRegion.width, aRegion.height);
    const cv::Size lSize(std::max(1, static_cast<int>(std::lround(aRegion.width * lScale))),
                         std::max(1, static_cast<int>(std::lround(aRegion.height * lScale))));
    cv::Mat lOut(lSize, aPicture.type(), kCanvasGrey);
    const cv::Rect lInside = aRegion & WholeOf(aPicture);
    if (lInside.empty())
        return lOut;
    const int lX0 = static_cast<int>(std::lround((lInside.x - aRegion.x) * lScale));
    const int lY0 = static_cast<int>(std::lround((lInside.y - aRegion.y) * lScale));
    const int lX1 = static_cast<int>(std::lround((lInside.br().x - aRegion.x) * lScale));
    const int lY1 = static_cast<int>(std::lround((lInside.br().y - aRegion.y) * lScale));
    const cv::Rect lTarget = cv::Rect(lX0, lY0, std::max(1, lX1 - lX0), std::max(1, lY1 - lY0)) & cv::Rect({}, lSize);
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

}  // namespace

cv::Mat RenderView(const cv::Mat &aPicture, const View &aView, int aMaxSide)
{
    if (UsedAsItIs(aPicture, aView))
        return aPicture(aView.region);
    return Turned(Fitted(aPicture, aView.region, aMaxSide), aView.orient);
}

namespace {

// A box found in a view rendered at aRendered (before turning), in picture coordinates. An upright view
// keeps the orientation its detector gave (a search of its own may have turned it).
Detection ToPicture(const Detection &aBox, const View &aView, cv::Size aRendered)
{
    Detection lFace =
        aView.orient == FACE_ORIENT_0 ? aBox : MapToOriginal(aBox, aView.orient, aRendered.width, aRendered.height);
    const double lScaleX = static_cast<double>(aView.region.width) / aRendered.width;
    const double lScaleY = static_cast<double>(aView.region.height) / aRendered.height;
    lFace.left = aView.region.x + lFace.left * lScaleX;
    lFace.right = aView.region.x + lFace.right * lScaleX;
    lFace.top = aView.region.y + lFace.top * lScaleY;
    lFace.bottom = aView.region.y + lFace.bottom * lScaleY;
    return lFace;
}

}  // namespace

std::vector<Detection> DetectInView(const cv::Mat &aPicture, const View &aView, int aMaxSide, const Detector &aDetect)
{
    const cv::Mat lView = RenderView(aPicture, aView, aMaxSide);
    const bool lSideways = aView.orient == FACE_ORIENT_90 || aView.orient == FACE_ORIENT_270;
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
    for (size_t i = 0; i < aViews.size() && i < 4; ++i) {
        if (i == 0 || aViews[i].region != aViews[i - 1].region)  // the turns of one region are fitted once
            lPart = Fitted(aPicture, aViews[i].region, lQuarter);
        lRendered.push_back(lPart.size());
        const cv::Mat lTurned = Turned(lPart, aViews[i].orient);
        lTurned.copyTo(lMosaic(cv::Rect(static_cast<int>(i % 2) * lQuarter, static_cast<int>(i / 2) * lQuarter,
                                        lTurned.cols, lTurned.rows)));
    }
    std::vector<MosaicFind> lFinds;
    for (Detection lBox : aDetect(lMosaic)) {
        const int lCol = std::clamp(static_cast<int>((lBox.left + lBox.right) / 2) / lQuarter, 0, 1);
        const int lRow = std::clamp(static_cast<int>((lBox.top + lBox.bottom) / 2) / lQuarter, 0, 1);
        const size_t lPart = static_cast<size_t>(lRow * 2 + lCol);
        if (lPart >= lRendered.size())
            continue;
        lBox.left -= lCol * lQuarter;
        lBox.right -= lCol * lQuarter;
        lBox.top -= lRow * lQuarter;
        lBox.bottom -= lRow * lQuarter;
        Detection lFace = ToPicture(lBox, aViews[lPart], lRendered[lPart]);
        lFace.orient = aViews[lPart].orient;
        lFinds.push_back({lPart, lFace});
    }
    return lFinds;
}

bool ValidSettings(int32_t aOrientPriority, int32_t aScale, int32_t aMaxFace)
{
    return aOrientPriority >= FaceDet_OPF_0_ONLY && aOrientPriority <= FaceDet_OPF_0_HIGHER_EXT &&
           aScale >= FACEDET_SCALE_MIN && aScale <= FACEDET_SCALE_MAX && aMaxFace >= FACEDET_MAXFACE_MIN &&
           aMaxFace <= FACEDET_MAXFACE_MAX;
}

std::vector<int32_t> OrientationsOf(int32_t aOrientPriority)
{
    switch (aOrientPriority) {
    case FaceDet_OPF_90_ONLY: return {FACE_ORIENT_90};
    case FaceDet_OPF_270_ONLY: return {FACE_ORIENT_270};
    case FaceDet_OPF_180_ONLY: return {FACE_ORIENT_180};
    case FaceDet_OPF_0_HIGHER_EXT: return {FACE_ORIENT_0, FACE_ORIENT_90, FACE_ORIENT_270, FACE_ORIENT_180};
    default: return {FACE_ORIENT_0};
    }
}

Detection MapToOriginal(const Detection &aBox, int32_t aOrient, int aWidth, int aHeight)
{
    Detection lOut = aBox;
    switch (aOrient) {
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

std::vector<Detection> SearchOrientations(const cv::Mat &aPicture, const std::vector<int32_t> &aOrients,
                                          double aMinSide, int aMaxSide, const Detector &aDetect)
{
    std::vector<Detection> lFaces;
    for (const int32_t lOrient : aOrients) {
        for (const Detection &lMapped :
             KeepAtLeast(DetectInView(aPicture, {WholeOf(aPicture), lOrient}, aMaxSide, aDetect), aMinSide)) {
            if (lOrient != aOrients.front() && lMapped.score < kTurnedMinScore)
                continue;
            const auto lKnown =
                std::find_if(lFaces.begin(), lFaces.end(), [&](const Detection &aF) { return SameFace(aF, lMapped); });
            if (lKnown == lFaces.end())
                lFaces.push_back(lMapped);
            else if (Logit(lMapped.score) > Logit(lKnown->score) + kOrientTieMargin)
                *lKnown = lMapped;
        }
    }
    return lFaces;
}

namespace {

cv::Rect CanvasOf(const cv::Mat &aPicture, double aFactor)
{
    return SurroundOf(0, 0, aPicture.cols, aPicture.rows, aFactor);
}

// A box that lies mostly on the canvas around the picture is not a face of the picture.
std::vector<Detection> OnPicture(std::vector<Detection> aFaces, const cv::Mat &aPicture)
{
    std::erase_if(aFaces, [&](const Detection &aFace) {
        const double lW = std::min(aFace.right, static_cast<double>(aPicture.cols)) - std::max(aFace.left, 0.0);
        const double lH = std::min(aFace.bottom, static_cast<double>(aPicture.rows)) - std::max(aFace.top, 0.0);
        const double lArea = (aFace.right - aFace.left) * (aFace.bottom - aFace.top);
        return lW <= 0 || lH <= 0 || lW * lH < 0.5 * lArea;
    });
    return aFaces;
}

// The boxes clipped to the picture. A canvas look may box a face that fills the picture reaching far into
// the grey around it; unclipped, such a box would centre the orientation check on the grey (the face comes
// out small there and the check trusts the wrong view) and count area the face does not have.
std::vector<Detection> ClippedTo(std::vector<Detection> aFaces, const cv::Mat &aPicture)
{
    for (Detection &lFace : aFaces) {
        lFace.left = std::max(lFace.left, 0.0);
        lFace.top = std::max(lFace.top, 0.0);
        lFace.right = std::min(lFace.right, static_cast<double>(aPicture.cols));
        lFace.bottom = std::min(lFace.bottom, static_cast<double>(aPicture.rows));
    }
    return aFaces;
}

// Adds the faces of aFound that are not among aFaces yet (the earlier find of a face stays).
void AddNew(std::vector<Detection> &aFaces, const std::vector<Detection> &aFound)
{
    for (const Detection &lFace : aFound)
        if (std::none_of(aFaces.begin(), aFaces.end(),
                         [&](const Detection &aKnown) { return SameFace(aKnown, lFace); }))
            aFaces.push_back(lFace);
}

// Start positions of tiles of side aTile along a side of aLength, evenly spread, neighbours overlapping by
// at least aOverlap.
std::vector<int> TileStarts(int aLength, double aTile, double aOverlap)
{
    if (aLength <= aTile)
        return {0};
    const int lCount =
        std::min(kMaxTilesPerAxis, static_cast<int>(std::ceil((aLength - aTile) / (aTile - aOverlap))) + 1);
    std::vector<int> lStarts;
    for (int i = 0; i < lCount; ++i)
        lStarts.push_back(static_cast<int>(std::lround(i * (aLength - aTile) / (lCount - 1))));
    return lStarts;
}

// The tiles the smallest allowed face needs: none when it comes to at least aFaceAtInput pixels at
// the network's input over the whole picture; otherwise squares small enough to bring it there, overlapping
// by the smallest face the whole picture's pass finds, so that every face lies whole in a tile or is found
// by that pass. Never more than a 5 × 5 grid: where that would leave gaps the tiles grow instead.
std::vector<cv::Rect> TilesFor(const cv::Mat &aPicture, double aMinSide, int aInputSide, double aFaceAtInput)
{
    const double lWholeFinds = std::max(aPicture.cols, aPicture.rows) * aFaceAtInput / aInputSide;
    if (aMinSide >= lWholeFinds)
        return {};
    const double lLonger = std::max(aPicture.cols, aPicture.rows);
    const double lTile = std::max(aMinSide * aInputSide / aFaceAtInput,
                                  (lLonger + (kMaxTilesPerAxis - 1) * lWholeFinds) / kMaxTilesPerAxis);
    std::vector<cv::Rect> lTiles;
    const int lTileW = std::min(aPicture.cols, static_cast<int>(std::lround(lTile)));
    const int lTileH = std::min(aPicture.rows, static_cast<int>(std::lround(lTile)));
    for (const int lY : TileStarts(aPicture.rows, lTile, lWholeFinds))
        for (const int lX : TileStarts(aPicture.cols, lTile, lWholeFinds))
            lTiles.emplace_back(lX, lY, lTileW, lTileH);
    return lTiles;
}

// The four orientations of one region.
std::vector<View> AllTurns(const cv::Rect &aRegion)
{
    std::vector<View> lViews;
    for (const int32_t lOrient : kAllOrients)
        lViews.push_back({aRegion, lOrient});
    return lViews;
}

// Faces of aFound that none of aFaces is.
std::vector<Detection> Unknown(const std::vector<Detection> &aFound, const std::vector<Detection> &aFaces)
{
    std::vector<Detection> lNew;
    for (const Detection &lFace : aFound)
        if (std::none_of(aFaces.begin(), aFaces.end(),
                         [&](const Detection &aKnown) { return SameFace(aKnown, lFace); }))
            lNew.push_back(lFace);
    return lNew;
}

std::vector<Detection> FacesOf(const std::vector<MosaicFind> &aFinds)
{
    std::vector<Detection> lFaces;
    for (const MosaicFind &lFind : aFinds)
        lFaces.push_back(lFind.face);
    return lFaces;
}

// Turned views give more weak false faces (clothes, hands) than the upright one.
std::vector<Detection> WithoutWeakTurned(std::vector<Detection> aFaces)
{
    std::erase_if(
        aFaces, [](const Detection &aFace) { return aFace.orient != FACE_ORIENT_0 && aFace.score < kTurnedMinScore; });
    return aFaces;
}

// The best score per orientation of the finds centred inside aFace's box (0 where none is), and the find.
struct Evidence {
    double score[std::size(kAllOrients)] = {};
    Detection face[std::size(kAllOrients)];
};

Evidence EvidenceFor(const Detection &aFace, const std::vector<MosaicFind> &aFinds)
{
    Evidence lE;
    for (const MosaicFind &lFind : aFinds) {
        const double lX = (lFind.face.left + lFind.face.right) / 2, lY = (lFind.face.top + lFind.face.bottom) / 2;
        if (lX >= aFace.left && lX <= aFace.right && lY >= aFace.top && lY <= aFace.bottom &&
            lFind.face.score > lE.score[lFind.view]) {
            lE.score[lFind.view] = lFind.face.score;
            lE.face[lFind.view] = lFind.face;
        }
    }
    return lE;
}

// The evidence for orientation i: the two detectors' score logits added (a score below kCheckFloorScore
// counts as that floor).
double Combined(const Evidence &aCheap, const Evidence &aFull, size_t i)
{
    return Logit(std::max(aCheap.score[i], kCheckFloorScore)) + Logit(std::max(aFull.score[i], kCheckFloorScore));
}

// True when the cheap detector leaves aPrior in doubt: another orientation's score logit comes within
// aDoubt of it.
bool Doubts(const Evidence &aCheap, size_t aPrior, double aDoubt)
{
    const double lPrior = Logit(std::max(aCheap.score[aPrior], kCheckFloorScore));
    for (size_t i = 0; i < std::size(kAllOrients); ++i)
        if (i != aPrior && Logit(std::max(aCheap.score[i], kCheckFloorScore)) >= lPrior - aDoubt)
            return true;
    return false;
}

// True for a box much wider than tall across the face's orientation (see kWideFace).
bool Wide(const Detection &aFace)
{
    const double lW = aFace.right - aFace.left, lH = aFace.bottom - aFace.top;
    const bool lSideways = aFace.orient == FACE_ORIENT_90 || aFace.orient == FACE_ORIENT_270;
    return (lSideways ? lH : lW) > kWideFace * (lSideways ? lW : lH);
}

// True when the cheap detector's evidence does not settle aFace's orientation (see kCheckDoubt, kWideFace
// and kWeakDoubt).
bool Unsettled(const Detection &aFace, const Evidence &aCheap, size_t aPrior)
{
    return Wide(aFace) || Doubts(aCheap, aPrior, aFace.score < kTurnedMinScore ? kWeakDoubt : kCheckDoubt);
}

size_t IndexOf(int32_t aOrient)
{
    return static_cast<size_t>(std::find(std::begin(kAllOrients), std::end(kAllOrients), aOrient) -
                               std::begin(kAllOrients)) %
           std::size(kAllOrients);
}

// The face's surroundings in the four orientations, as the detector aDetect at aSide sees them.
Evidence EvidenceAround(const cv::Mat &aPicture, const Detection &aFace, int aSide, const Detector &aDetect)
{
    const std::vector<View> lViews =
        AllTurns(SurroundOf(aFace.left, aFace.top, aFace.right, aFace.bottom, kCheckSurround));
    return EvidenceFor(aFace, DetectInMosaic(aPicture, lViews, aSide, aDetect));
}

Evidence CheapEvidence(const cv::Mat &aPicture, const Detection &aFace, const SearchNets &aNets)
{
    return EvidenceAround(aPicture, aFace, kCheckSide,
                          [&](const cv::Mat &aInput) { return aNets.check(aInput, kCheckFloorScore); });
}

// Whether orientation i wins over aOther by the rule beside kCheckMargin.
bool Beats(const Evidence &aCheap, const Evidence &aFull, size_t i, size_t aOther)
{
    return std::max(aCheap.score[i], aFull.score[i]) >= kCheckMinScore &&
           Combined(aCheap, aFull, i) >= Combined(aCheap, aFull, aOther) + kCheckMargin;
}

// The face with its orientation by the rule beside kCheckMargin. The cheap detector looks first; where it
// does not clearly confirm the face's orientation, the reporting detector looks too, and a face that the
// two together turn takes the reporting detector's box from the winning view.
Detection CheckOrientation(const cv::Mat &aPicture, const Detection &aFace, const SearchNets &aNets)
{
    const size_t lPrior = IndexOf(aFace.orient);
    const Evidence lCheap = CheapEvidence(aPicture, aFace, aNets);
    if (!Unsettled(aFace, lCheap, lPrior))
        return aFace;
    const Evidence lFull = EvidenceAround(aPicture, aFace, aNets.fullSide, aNets.full);
    size_t lBest = lPrior;
    for (size_t i = 0; i < std::size(kAllOrients); ++i)
        if (i != lPrior && Beats(lCheap, lFull, i, lPrior) &&
            (lBest == lPrior || Combined(lCheap, lFull, i) > Combined(lCheap, lFull, lBest)))
            lBest = i;
    if (lBest == lPrior)
        return aFace;
    Detection lTurned = lFull.score[lBest] > 0 ? lFull.face[lBest] : aFace;
    lTurned.orient = kAllOrients[lBest];
    return lTurned;
}

// True when the two detectors together confirm aFace's orientation against each of the other three by the
// rule beside kCheckMargin.
bool OrientationConfirmed(const cv::Mat &aPicture, const Detection &aFace, const SearchNets &aNets)
{
    const size_t lFound = IndexOf(aFace.orient);
    const Evidence lCheap = CheapEvidence(aPicture, aFace, aNets);
    const Evidence lFull = EvidenceAround(aPicture, aFace, aNets.fullSide, aNets.full);
    for (size_t i = 0; i < std::size(kAllOrients); ++i)
        if (i != lFound && !Beats(lCheap, lFull, lFound, i))
            return false;
    return true;
}

// The picture reduced once, its longer side at most aSide (never enlarged), for the looks that need no more;
// scale: picture pixels per reduced pixel.
struct Reduced {
    cv::Mat picture;
    double scale = 1;
};

Reduced ReducedOf(const cv::Mat &aPicture, int aSide)
{
    if (std::max(aPicture.cols, aPicture.rows) <= aSide)
        return {aPicture, 1};
    cv::Mat lSmall = Fitted(aPicture, WholeOf(aPicture), aSide);
    const double lScale = static_cast<double>(aPicture.cols) / lSmall.cols;
    return {std::move(lSmall), lScale};
}

std::vector<Detection> ScaledBy(std::vector<Detection> aFaces, double aScale)
{
    for (Detection &lFace : aFaces) {
        lFace.left *= aScale;
        lFace.top *= aScale;
        lFace.right *= aScale;
        lFace.bottom *= aScale;
    }
    return aFaces;
}

// A face turned on clear evidence makes a turned picture likely, and the tiny detector at the check's size
// misses some sideways faces of a turned group photo. So then the SSD looks at the whole picture in that
// orientation (the most prominent turned face's), and each face the checks left as found takes it where
// this pass scores it clearly higher (kOrientTieMargin in logits) than the pass that found it did.
void FollowTurnedPicture(const std::vector<Detection> &aFound, std::vector<Detection> &aFaces,
                         const std::function<std::vector<Detection>(int32_t)> &aWholeTurned)
{
    const auto lFirstTurned = std::find_if(aFound.begin(), aFound.end(), [&](const Detection &aF) {
        return aFaces[static_cast<size_t>(&aF - aFound.data())].orient != aF.orient;
    });
    if (lFirstTurned == aFound.end())
        return;
    const int32_t lOrient = aFaces[static_cast<size_t>(lFirstTurned - aFound.begin())].orient;
    const std::vector<Detection> lTurned = aWholeTurned(lOrient);
    for (size_t i = 0; i < aFound.size(); ++i) {
        if (aFaces[i].orient != aFound[i].orient)
            continue;
        const auto lMatch =
            std::find_if(lTurned.begin(), lTurned.end(), [&](const Detection &aT) { return SameFace(aT, aFound[i]); });
        if (lMatch != lTurned.end() && Logit(lMatch->score) > Logit(aFound[i].score) + kOrientTieMargin)
            aFaces[i] = *lMatch;
    }
}

// The cheap detector at kGateScore, as the further looks ask it whether to look closer.
Detector QuickGate(const SearchNets &aNets)
{
    return [&aNets](const cv::Mat &aInput) { return aNets.quick(aInput, kGateScore); };
}

// The zoom-out look: the picture shrunk inside a grey canvas aFactor times its longer side, in every
// orientation at once; only when the cheap detector sees a face there that is not found yet.
std::vector<Detection> ZoomOut(const cv::Mat &aPicture, double aFactor, double aMinSide, const SearchNets &aNets,
                               const std::vector<Detection> &aFaces)
{
    const std::vector<View> lViews = AllTurns(CanvasOf(aPicture, aFactor));
    auto lFound = [&](const std::vector<MosaicFind> &aFinds) {
        return Unknown(OnPicture(KeepAtLeast(FacesOf(aFinds), aMinSide), aPicture), aFaces);
    };
    const Detector lQuick = QuickGate(aNets);
    if (lFound(DetectInMosaic(aPicture, lViews, aNets.quickSide, lQuick)).empty())
        return {};
    std::vector<Detection> lNew =
        WithoutWeakTurned(lFound(DetectInMosaic(aPicture, lViews, aNets.fullSide, aNets.full)));
    std::stable_sort(lNew.begin(), lNew.end(),
                     [](const Detection &aA, const Detection &aB) { return aA.score > aB.score; });
    return lNew;
}

// The finds of a turned view too weak to keep on their own (under kTurnedMinScore) that the cheap detector saw
// as well: kept where the orientation check confirms them, at most kMaxConfirmed (a sideways face filling a
// small picture scored 0.58 and 0.53 by the two on the whole turned view, and 0.96 and 0.73 turned that way
// against nothing above 0.65 in the other orientations at the check).
std::vector<Detection> WeakSeen(const std::vector<Detection> &aFound, const std::vector<Detection> &aSeen)
{
    std::vector<Detection> lWeak;
    for (const Detection &lFace : aFound)
        if (lFace.score < kTurnedMinScore &&
            std::any_of(aSeen.begin(), aSeen.end(), [&](const Detection &aS) { return SameFace(aS, lFace); }))
            lWeak.push_back(lFace);
    return lWeak;
}

// The faces of the whole picture turned by aOrient, searched only where the cheap detector sees a face
// there: the SSD looks at the turned picture (reduced), and each of the cheap detector's finds that this pass
// leaves unexplained (at most kMaxConfirmed, the largest first) once more on its own surroundings
// (kCheckSurround times its side, at full resolution), where the face is large. A face that fills a small
// picture, or is small in a wide one, scores too low on the whole view and well there (measured: 0.98 and
// 0.999 on two turned pictures where the whole view gave nothing above 0.5, resp. 0.55).
std::vector<Detection> SearchTurned(const cv::Mat &aPicture, const Reduced &aSmall, int32_t aOrient, double aMinSide,
                                    const SearchNets &aNets)
{
    const View lWhole{WholeOf(aSmall.picture), aOrient};
    const Detector lQuick = QuickGate(aNets);
    std::vector<Detection> lSeen =
        ScaledBy(DetectInView(aSmall.picture, lWhole, aNets.quickSide, lQuick), aSmall.scale);
    lSeen = KeepAtLeast(std::move(lSeen), aMinSide);
    if (lSeen.empty())
        return {};
    std::vector<Detection> lFaces =
        ScaledBy(DetectInView(aSmall.picture, lWhole, aNets.fullSide, aNets.full), aSmall.scale);
    lFaces = KeepAtLeast(std::move(lFaces), aMinSide);
    std::vector<Detection> lWeak = WeakSeen(lFaces, lSeen);
    OrderByProminence(lWeak);
    lWeak.resize(std::min(lWeak.size(), kMaxConfirmed));
    lFaces = WithoutWeakTurned(std::move(lFaces));
    for (const Detection &lFace : lWeak)
        if (OrientationConfirmed(aPicture, lFace, aNets))
            lFaces.push_back(lFace);
    std::vector<Detection> lUnexplained = Unknown(lSeen, lFaces);
    OrderByProminence(lUnexplained);
    lUnexplained.resize(std::min(lUnexplained.size(), kMaxConfirmed));
    for (const Detection &lCandidate : lUnexplained) {
        const View lView{
            SurroundOf(lCandidate.left, lCandidate.top, lCandidate.right, lCandidate.bottom, kCheckSurround), aOrient};
        std::vector<Detection> lConfirmed =
            WithoutWeakTurned(KeepAtLeast(DetectInView(aPicture, lView, aNets.fullSide, aNets.full), aMinSide));
        std::erase_if(lConfirmed, [&](const Detection &aFace) { return !SameFace(aFace, lCandidate); });
        AddNew(lFaces, lConfirmed);
    }
    return lFaces;
}

bool Inside(const Detection &aFace, const cv::Rect &aRegion)
{
    return aFace.left >= aRegion.x && aFace.right <= aRegion.br().x && aFace.top >= aRegion.y &&
           aFace.bottom <= aRegion.br().y;
}

// The tiles that bring the smallest allowed face to kReliableFaceAtInput, each looked at by the SSD only where
// something hints at a face there: one of aHints (the upright pass's finds too small to report, see
// kTileHintShare) lies whole in it, or else the cheap detector sees a face in it (finds of any size: it boxes
// small faces smaller than the SSD). Ungated, a large picture without a face cost one SSD pass per tile (4
// at 4000 × 3000, 25 at scale 64) on top of the other looks.
std::vector<Detection> SearchTiles(const cv::Mat &aPicture, int32_t aOrient, double aMinSide,
                                   const std::vector<Detection> &aHints, const SearchNets &aNets)
{
    const Detector lQuick = QuickGate(aNets);
    std::vector<Detection> lFaces;
    for (const cv::Rect &lTile : TilesFor(aPicture, aMinSide, aNets.fullSide, kReliableFaceAtInput)) {
        const View lView{lTile, aOrient};
        const bool lHinted =
            std::any_of(aHints.begin(), aHints.end(), [&](const Detection &aHint) { return Inside(aHint, lTile); });
        if (lHinted || !DetectInView(aPicture, lView, aNets.quickSide, lQuick).empty())
            AddNew(lFaces, KeepAtLeast(DetectInView(aPicture, lView, aNets.fullSide, aNets.full), aMinSide));
    }
    return lFaces;
}

}  // namespace

std::vector<Detection> SearchPicture(const cv::Mat &aPicture, const std::vector<int32_t> &aOrients, double aMinSide,
                                     size_t aMaxChecked, const SearchNets &aNets)
{
    auto lFull = [&](const View &aView) {
        return KeepAtLeast(DetectInView(aPicture, aView, aNets.fullSide, aNets.full), aMinSide);
    };
    const int32_t lFirst = aOrients.front();
    const std::vector<Detection> lUpright =
        DetectInView(aPicture, {WholeOf(aPicture), lFirst}, aNets.fullSide, aNets.full);
    std::vector<Detection> lFaces = KeepAtLeast(lUpright, aMinSide);
    for (const cv::Rect &lTile : TilesFor(aPicture, aMinSide, aNets.fullSide, kSmallestFaceAtInput))
        AddNew(lFaces, lFull({lTile, lFirst}));
    // The looks at the whole picture turned or on a canvas see no more than the network's input: they work
    // on one reduced copy, in its pixels.
    const Reduced lSmall = ReducedOf(aPicture, aNets.fullSide);
    const double lSmallMin = aMinSide / lSmall.scale;
    auto lFullSmall = [&](const View &aView) {
        return KeepAtLeast(DetectInView(lSmall.picture, aView, aNets.fullSide, aNets.full), lSmallMin);
    };
    if (aOrients.size() == 1) {  // one orientation: only the canvases while nothing is found
        for (const double lFactor : kZoomOutCanvases)
            if (lFaces.empty())
                lFaces = ScaledBy(OnPicture(lFullSmall({CanvasOf(lSmall.picture, lFactor), lFirst}), lSmall.picture),
                                  lSmall.scale);
        lFaces = ClippedTo(std::move(lFaces), aPicture);
        OrderByProminence(lFaces);
        return lFaces;
    }
    // A picture where the upright pass finds nothing may be turned: each other orientation in turn, until
    // one gives faces (see SearchTurned).
    for (size_t i = 1; i < aOrients.size() && lFaces.empty(); ++i)
        lFaces = SearchTurned(aPicture, lSmall, aOrients[i], aMinSide, aNets);
    // Faces larger than the network's comfortable range. The first canvas is looked at even when faces were
    // found (a portrait with a bystander), the larger ones only while nothing is.
    for (const double lFactor : kZoomOutCanvases) {
        if (lFactor != kZoomOutCanvases[0] && !lFaces.empty())
            break;
        const std::vector<Detection> lKnown = ScaledBy(lFaces, 1 / lSmall.scale);
        AddNew(lFaces, ScaledBy(ZoomOut(lSmall.picture, lFactor, lSmallMin, aNets, lKnown), lSmall.scale));
    }
    // Still nothing: small faces, in tiles that bring the smallest allowed face to kReliableFaceAtInput.
    if (lFaces.empty())
        lFaces = SearchTiles(aPicture, lFirst, aMinSide, KeepAtLeast(lUpright, aMinSide * kTileHintShare), aNets);
    // Still nothing: the SSD looks at the upright canvas itself, as large as its input allows (some faces,
    // grey ones most, that it misses at first it finds there while the tiny detector sees nothing).
    if (lFaces.empty())
        lFaces =
            ScaledBy(OnPicture(lFullSmall({CanvasOf(lSmall.picture, kZoomOutCanvases[0]), lFirst}), lSmall.picture),
                     lSmall.scale);
    lFaces = ClippedTo(std::move(lFaces), aPicture);
    OrderByProminence(lFaces);
    const size_t lChecked = std::min(aMaxChecked, lFaces.size());
    const std::vector<Detection> lFound(lFaces.begin(), lFaces.begin() + static_cast<std::ptrdiff_t>(lChecked));
    for (size_t i = 0; i < lChecked; ++i)
        lFaces[i] = CheckOrientation(aPicture, lFound[i], aNets);
    FollowTurnedPicture(lFound, lFaces, [&](int32_t aOrient) {
        return ScaledBy(lFullSmall({WholeOf(lSmall.picture), aOrient}), lSmall.scale);
    });
    OrderByProminence(lFaces);
    return lFaces;
}

void OrderByProminence(std::vector<Detection> &aFaces)
{
    auto lArea = [](const Detection &aFace) { return (aFace.right - aFace.left) * (aFace.bottom - aFace.top); };
    std::stable_sort(aFaces.begin(), aFaces.end(), [&](const Detection &aA, const Detection &aB) {
        const double lA = lArea(aA), lB = lArea(aB);
        return lA != lB ? lA > lB : aA.score > aB.score;
    });
}

std::vector<Detection> DetectWithZoomOut(const cv::Mat &aPicture, int aMaxSide, const Detector &aSearch)
{
    std::vector<Detection> lFaces = aSearch(aPicture);
    for (const double lFactor : kZoomOutCanvases) {
        if (!lFaces.empty())
            break;
        lFaces = OnPicture(DetectInView(aPicture, {CanvasOf(aPicture, lFactor), FACE_ORIENT_0}, aMaxSide, aSearch),
                           aPicture);
    }
    return lFaces;
}
std::vector<Detection> KeepAtLeast(std::vector<Detection> aFaces, double aMinSide)
{
    std::erase_if(aFaces, [&](const Detection &aFace) {
        return std::max(aFace.right - aFace.left, aFace.bottom - aFace.top) < aMinSide;
    });
    return aFaces;
}

double MinFaceSide(int aWidth, int aHeight, int32_t aScale)
{
    return static_cast<double>(std::max(aWidth, aHeight)) / aScale;
}

bool SameFace(const Detection &aA, const Detection &aB)
{
    // Rotated passes box the same face a little differently; a box mostly inside the other is the same face too.
    const double lW = std::max(0.0, std::min(aA.right, aB.right) - std::max(aA.left, aB.left));
    const double lH = std::max(0.0, std::min(aA.bottom, aB.bottom) - std::max(aA.top, aB.top));
    const double lSmaller =
        std::min((aA.right - aA.left) * (aA.bottom - aA.top), (aB.right - aB.left) * (aB.bottom - aB.top));
    return Iou(aA, aB) >= 0.3 || (lSmaller > 0 && lW * lH >= 0.6 * lSmaller);
}

IMG_RECT ToRect(const Detection &aBox, int aWidth, int aHeight)
{
    auto lClamp = [](double aValue, int aMax) {
        return static_cast<int32_t>(std::clamp<long>(std::lround(aValue), 0, aMax));
    };
    return {lClamp(aBox.left, aWidth), lClamp(aBox.top, aHeight), lClamp(aBox.right, aWidth),
            lClamp(aBox.bottom, aHeight)};
}

}  // namespace quorvex::engine
