#include "detect/FaceSearch.h"

#include "detect/OrientationCheck.h"
#include "face_detection.h"

#include <algorithm>
#include <cmath>

namespace quorvex::engine {
namespace {

// A later find of a face replaces the earlier one only when its score logit is higher by aMargin.
Replaces ClearlyHigher(double aMargin)
{
    return [aMargin](const Detection &aFound, const Detection &aKnown) {
        return Logit(aFound.score) > Logit(aKnown.score) + aMargin;
    };
}

// A face turned on clear evidence makes a turned picture likely, and the tiny detector at the check's size
// misses some sideways faces of a turned group photo. So then the SSD looks at the whole picture in that
// orientation (the most prominent turned face's), and each face the checks left as found takes it where
// this pass scores it clearly higher (orientTieMargin) than the pass that found it did. The faces this pass
// finds that nothing found yet join (from turnedMinScore): the search stops at the first orientation that
// gives faces, which for a turned group photo may be a few faces seen in the wrong turn. On the detection
// set's nine photos turned 90°, 180° and 270° (boxes turned with them), marked faces found before / after:
// 17 / 36, 33 / 43 and 28 / 42 of 43, with 0, 1 and 0 other finds both times; upright 42 of 43 either way.
void FollowTurnedPicture(const std::vector<Detection> &aFound, std::vector<Detection> &aFaces,
                         const std::function<std::vector<Detection>(int32_t)> &aWholeTurned, const SearchRules &aRules)
{
    const auto lFirstTurned = std::find_if(aFound.begin(), aFound.end(), [&](const Detection &aF) {
        return aFaces[static_cast<size_t>(&aF - aFound.data())].orient != aF.orient;
    });
    if (lFirstTurned == aFound.end())
        return;
    const int32_t lOrient = aFaces[static_cast<size_t>(lFirstTurned - aFound.begin())].orient;
    const std::vector<Detection> lTurned = aWholeTurned(lOrient);
    const Replaces lReplaces = ClearlyHigher(aRules.orientTieMargin);
    for (size_t i = 0; i < aFound.size(); ++i) {
        if (aFaces[i].orient != aFound[i].orient)
            continue;
        const auto lMatch = std::find_if(lTurned.begin(), lTurned.end(),
                                         [&](const Detection &aT) { return aRules.sameFace(aT, aFound[i]); });
        if (lMatch != lTurned.end() && lReplaces(*lMatch, aFound[i]))
            aFaces[i] = *lMatch;
    }
    AddNew(aFaces, WithoutWeakTurned(lTurned, aRules.turnedMinScore), aRules.sameFace);
}

// The cheap detector at gateScore, as the further looks ask it whether to look closer.
Detector QuickGate(const SearchNets &aNets, const SearchRules &aRules)
{
    return [&aNets, &aRules](const cv::Mat &aInput) { return aNets.quick(aInput, aRules.gateScore); };
}

// The faces the SSD finds on the picture shrunk inside a grey canvas aFactor times its longer side, in every
// orientation at once (one pass), that are not found yet, weak turned ones among them.
std::vector<Detection> MosaicFinds(const cv::Mat &aPicture, double aFactor, double aMinSide, const SearchNets &aNets,
                                   const std::vector<Detection> &aFaces, const SearchRules &aRules)
{
    const std::vector<View> lViews = AllTurns(CanvasOf(aPicture, aFactor));
    return Unknown(
        OnPicture(KeepAtLeast(FacesOf(DetectInMosaic(aPicture, lViews, aNets.fullSide, aNets.full)), aMinSide),
                  aPicture.size(), aRules.minOnPicture),
        aFaces, aRules.sameFace);
}

// The finds by score, the best first (ties keep their order).
std::vector<Detection> BestFirst(std::vector<Detection> aFaces)
{
    std::stable_sort(aFaces.begin(), aFaces.end(),
                     [](const Detection &aA, const Detection &aB) { return aA.score > aB.score; });
    return aFaces;
}

// MosaicFinds without the weak turned ones, the best first.
std::vector<Detection> OnMosaicCanvas(const cv::Mat &aPicture, double aFactor, double aMinSide, const SearchNets &aNets,
                                      const std::vector<Detection> &aFaces, const SearchRules &aRules)
{
    return BestFirst(
        WithoutWeakTurned(MosaicFinds(aPicture, aFactor, aMinSide, aNets, aFaces, aRules), aRules.turnedMinScore));
}

// The last look of the SSD, where nothing else found a face: the mosaic of lastMosaicCanvas, its weak turned
// finds kept where the landmark network's mirror test confirms the orientation they were found in (at most
// maxConfirmed, the best first), the best first.
std::vector<Detection> LastMosaicLook(const cv::Mat &aPicture, double aMinSide, const SearchNets &aNets,
                                      const SearchRules &aRules)
{
    const std::vector<Detection> lFinds =
        BestFirst(MosaicFinds(aPicture, aRules.lastMosaicCanvas, aMinSide, aNets, {}, aRules));
    std::vector<Detection> lFaces = WithoutWeakTurned(lFinds, aRules.turnedMinScore);
    const std::vector<Detection> lWeak = OnlyWeakTurned(lFinds, aRules.turnedMinScore);
    for (size_t i = 0; i < lWeak.size() && i < aRules.maxConfirmed; ++i)
        if (MirrorConfirmed(aPicture, lWeak[i], aNets, aRules.check))
            AddNew(lFaces, {lWeak[i]}, aRules.sameFace);
    return BestFirst(std::move(lFaces));
}

// The zoom-out look (OnMosaicCanvas), only when the cheap detector sees a face there that is not found yet.
std::vector<Detection> ZoomOut(const cv::Mat &aPicture, double aFactor, double aMinSide, const SearchNets &aNets,
                               const std::vector<Detection> &aFaces, const SearchRules &aRules)
{
    const std::vector<View> lViews = AllTurns(CanvasOf(aPicture, aFactor));
    const std::vector<Detection> lSeen = Unknown(
        OnPicture(KeepAtLeast(FacesOf(DetectInMosaic(aPicture, lViews, aRules.quickSide, QuickGate(aNets, aRules))),
                              aMinSide),
                  aPicture.size(), aRules.minOnPicture),
        aFaces, aRules.sameFace);
    return lSeen.empty() ? std::vector<Detection>()
                         : OnMosaicCanvas(aPicture, aFactor, aMinSide, aNets, aFaces, aRules);
}

// The cheap detector's finds on the picture in a grey canvas aFactor times its longer side, in every
// orientation at once, each kept in the orientation the landmark network fits best where that fit is clear
// (FittingOrientation), the best first; at most maxConfirmed are looked at. Where none is kept, the picture
// itself is the face (a tight crop that no detector boxes at any size, grey or turned) when the landmark fit
// on the whole picture settles an orientation and the cheap detector sees something in that orientation's
// view, however faintly (from CheckRules::floorScore): the fit alone called shapes in faceless pieces of
// photos faces.
std::vector<Detection> FittingFinds(const cv::Mat &aPicture, double aFactor, double aMinSide, const SearchNets &aNets,
                                    const SearchRules &aRules)
{
    const std::vector<View> lViews = AllTurns(CanvasOf(aPicture, aFactor));
    const std::vector<Detection> lFaint = OnPicture(
        FacesOf(DetectInMosaic(aPicture, lViews, aRules.quickSide,
                               [&](const cv::Mat &aInput) { return aNets.quick(aInput, aRules.check.floorScore); })),
        aPicture.size(), aRules.minOnPicture);
    std::vector<Detection> lSeen = ClippedTo(KeepAtLeast(lFaint, aMinSide), aPicture.size());
    std::erase_if(lSeen, [&](const Detection &aFace) { return aFace.score < aRules.fittingScore; });
    std::stable_sort(lSeen.begin(), lSeen.end(),
                     [](const Detection &aA, const Detection &aB) { return aA.score > aB.score; });
    std::vector<Detection> lFaces;
    for (size_t i = 0; i < lSeen.size() && i < aRules.maxConfirmed; ++i)
        if (const std::optional<int32_t> lOrient = FittingOrientation(aPicture, lSeen[i], aNets, aRules.check)) {
            Detection lFace = lSeen[i];
            lFace.orient = *lOrient;
            AddNew(lFaces, {lFace}, aRules.sameFace);
        }
    if (!lFaces.empty())
        return lFaces;
    Detection lWhole{0, 0, static_cast<double>(aPicture.cols), static_cast<double>(aPicture.rows), 0, FACE_ORIENT_0};
    const std::optional<int32_t> lOrient = FittingOrientation(aPicture, lWhole, aNets, aRules.check);
    if (lOrient &&
        std::any_of(lFaint.begin(), lFaint.end(), [&](const Detection &aFind) { return aFind.orient == *lOrient; })) {
        lWhole.orient = *lOrient;
        lFaces.push_back(lWhole);
    }
    return lFaces;
}

// True when every face found is small (BigFaceRules::smallShare) in an aSize picture.
bool OnlySmall(const std::vector<Detection> &aFaces, cv::Size aSize, const BigFaceRules &aRules)
{
    return KeepAtLeast(aFaces, aRules.smallShare * std::min(aSize.width, aSize.height)).empty();
}

// The big faces of a picture where only small ones are found (BigFaceRules), none under aMinSide: the
// picture in a grey canvas in orientation aOrient, by the SSD only where the cheap detector sees a big face
// there not found yet.
std::vector<Detection> BigBesideSmall(const cv::Mat &aPicture, int32_t aOrient, double aMinSide,
                                      const std::vector<Detection> &aFaces, const SearchNets &aNets,
                                      const SearchRules &aRules)
{
    const View lCanvas{CanvasOf(aPicture, aRules.bigFace.canvas), aOrient};
    const double lBig = std::max(aMinSide, aRules.bigFace.smallShare * std::min(aPicture.cols, aPicture.rows));
    auto lNewBig = [&](std::vector<Detection> aFound) {
        return Unknown(OnPicture(KeepAtLeast(std::move(aFound), lBig), aPicture.size(), aRules.minOnPicture), aFaces,
                       aRules.sameFace);
    };
    if (lNewBig(DetectInView(aPicture, lCanvas, aRules.quickSide, QuickGate(aNets, aRules))).empty())
        return {};
    return lNewBig(DetectInView(aPicture, lCanvas, aNets.fullSide, aNets.full));
}

// The finds of a turned view too weak to keep on their own (under turnedMinScore) that the cheap detector saw
// as well: kept where the orientation check confirms them, at most maxConfirmed (a sideways face filling a
// small picture scored 0.58 and 0.53 by the two on the whole turned view, and 0.96 and 0.73 turned that way
// against nothing above 0.65 in the other orientations at the check).
std::vector<Detection> WeakSeen(const std::vector<Detection> &aFound, const std::vector<Detection> &aSeen,
                                const SearchRules &aRules)
{
    std::vector<Detection> lWeak;
    for (const Detection &lFace : aFound)
        if (lFace.score < aRules.turnedMinScore &&
            std::any_of(aSeen.begin(), aSeen.end(), [&](const Detection &aS) { return aRules.sameFace(aS, lFace); }))
            lWeak.push_back(lFace);
    return lWeak;
}

// The faces of the whole picture turned by aOrient, searched only where the cheap detector sees a face
// there: the SSD looks at the turned picture (reduced), and each of the cheap detector's finds that this pass
// leaves unexplained (at most maxConfirmed, the largest first) once more on its own surroundings
// (CheckRules::surround times its side, at full resolution), where the face is large: a face that fills a
// small picture, or is small in a wide one, scores too low on the whole view and well there.
std::vector<Detection> SearchTurned(const cv::Mat &aPicture, const Reduced &aSmall, int32_t aOrient, double aMinSide,
                                    const SearchNets &aNets, const SearchRules &aRules)
{
    const View lWhole{WholeOf(aSmall.picture), aOrient};
    std::vector<Detection> lSeen =
        ScaledBy(DetectInView(aSmall.picture, lWhole, aRules.quickSide, QuickGate(aNets, aRules)), aSmall.scale);
    lSeen = KeepAtLeast(std::move(lSeen), aMinSide);
    if (lSeen.empty())
        return {};
    std::vector<Detection> lFaces =
        ScaledBy(DetectInView(aSmall.picture, lWhole, aNets.fullSide, aNets.full), aSmall.scale);
    lFaces = KeepAtLeast(std::move(lFaces), aMinSide);
    const std::vector<Detection> lWeak = MostProminent(WeakSeen(lFaces, lSeen, aRules), aRules.maxConfirmed);
    lFaces = WithoutWeakTurned(std::move(lFaces), aRules.turnedMinScore);
    for (const Detection &lFace : lWeak)
        if (OrientationConfirmed(aPicture, lFace, aNets, aRules.check))
            lFaces.push_back(lFace);
    for (const Detection &lCandidate : MostProminent(Unknown(lSeen, lFaces, aRules.sameFace), aRules.maxConfirmed)) {
        const View lView{SurroundOf(lCandidate, aRules.check.surround), aOrient};
        std::vector<Detection> lConfirmed = WithoutWeakTurned(
            KeepAtLeast(DetectInView(aPicture, lView, aNets.fullSide, aNets.full), aMinSide), aRules.turnedMinScore);
        std::erase_if(lConfirmed, [&](const Detection &aFace) { return !aRules.sameFace(aFace, lCandidate); });
        AddNew(lFaces, lConfirmed, aRules.sameFace);
    }
    return lFaces;
}

// The tiles that bring the smallest allowed face to reliableFaceAtInput, each looked at by the SSD only where
// something hints at a face there: one of aHints (the upright pass's finds too small to report, see
// TileRules::hintShare) lies whole in it, or else the cheap detector sees a face in it (finds of any size: it
// boxes small faces smaller than the SSD).
std::vector<Detection> SearchTiles(const cv::Mat &aPicture, int32_t aOrient, double aMinSide,
                                   const std::vector<Detection> &aHints, const SearchNets &aNets,
                                   const SearchRules &aRules)
{
    const Detector lQuick = QuickGate(aNets, aRules);
    std::vector<Detection> lFaces;
    for (const cv::Rect &lTile : TilesFor(aPicture.size(), aMinSide, aNets.fullSide, aRules.tiles.reliableFaceAtInput,
                                          aRules.tiles.maxPerAxis)) {
        const View lView{lTile, aOrient};
        const bool lHinted =
            std::any_of(aHints.begin(), aHints.end(), [&](const Detection &aHint) { return Inside(aHint, lTile); });
        if (lHinted || !DetectInView(aPicture, lView, aRules.quickSide, lQuick).empty())
            AddNew(lFaces, KeepAtLeast(DetectInView(aPicture, lView, aNets.fullSide, aNets.full), aMinSide),
                   aRules.sameFace);
    }
    return lFaces;
}

// The boxes clipped to the picture, most prominent first. A canvas look may box a face that fills the picture
// reaching far into the grey around it; unclipped, such a box would centre the orientation check on the grey
// (the face comes out small there and the check trusts the wrong view) and count area the face does not have.
std::vector<Detection> Finished(std::vector<Detection> aFaces, const cv::Mat &aPicture)
{
    aFaces = ClippedTo(std::move(aFaces), aPicture.size());
    OrderByProminence(aFaces);
    return aFaces;
}

}  // namespace

std::vector<Detection> SearchPicture(const cv::Mat &aPicture, const std::vector<int32_t> &aOrients, double aMinSide,
                                     size_t aMaxChecked, const SearchNets &aNets, const SearchRules &aRules)
{
    auto lFull = [&](const View &aView) {
        return KeepAtLeast(DetectInView(aPicture, aView, aNets.fullSide, aNets.full), aMinSide);
    };
    const int32_t lFirst = aOrients.front();
    const std::vector<Detection> lUpright =
        DetectInView(aPicture, {WholeOf(aPicture), lFirst}, aNets.fullSide, aNets.full);
    std::vector<Detection> lFaces = KeepAtLeast(lUpright, aMinSide);
    for (const cv::Rect &lTile :
         TilesFor(aPicture.size(), aMinSide, aNets.fullSide, aRules.tiles.smallestFaceAtInput, aRules.tiles.maxPerAxis))
        AddNew(lFaces, lFull({lTile, lFirst}), aRules.sameFace);
    // The looks at the whole picture turned or on a canvas see no more than the network's input: they work
    // on one reduced copy, in its pixels.
    const Reduced lSmall = ReducedOf(aPicture, aNets.fullSide);
    const double lSmallMin = aMinSide / lSmall.scale;
    // Only small faces found: a big one may be cut by the picture's edge beside them (BigFaceRules).
    if (!lFaces.empty() && OnlySmall(lFaces, aPicture.size(), aRules.bigFace)) {
        const std::vector<Detection> lKnown = ScaledBy(lFaces, 1 / lSmall.scale);
        AddNew(lFaces, ScaledBy(BigBesideSmall(lSmall.picture, lFirst, lSmallMin, lKnown, aNets, aRules), lSmall.scale),
               aRules.sameFace);
    }
    auto lFullSmall = [&](const View &aView) {
        return KeepAtLeast(DetectInView(lSmall.picture, aView, aNets.fullSide, aNets.full), lSmallMin);
    };
    auto lOnCanvas = [&](double aFactor) {
        return ScaledBy(OnPicture(lFullSmall({CanvasOf(lSmall.picture, aFactor), lFirst}), lSmall.picture.size(),
                                  aRules.minOnPicture),
                        lSmall.scale);
    };
    if (aOrients.size() == 1) {  // one orientation: only the canvases while nothing is found
        for (const double lFactor : aRules.canvases)
            if (lFaces.empty())
                lFaces = lOnCanvas(lFactor);
        return Finished(std::move(lFaces), aPicture);
    }
    // A picture where the upright pass finds nothing may be turned: each other orientation in turn, until
    // one gives faces (see SearchTurned).
    for (size_t i = 1; i < aOrients.size() && lFaces.empty(); ++i)
        lFaces = SearchTurned(aPicture, lSmall, aOrients[i], aMinSide, aNets, aRules);
    // Faces larger than the network's comfortable range. The first canvas is looked at even when faces were
    // found (a portrait with a bystander), the larger ones only while nothing is.
    for (const double lFactor : aRules.canvases) {
        if (lFactor != aRules.canvases[0] && !lFaces.empty())
            break;
        const std::vector<Detection> lKnown = ScaledBy(lFaces, 1 / lSmall.scale);
        AddNew(lFaces, ScaledBy(ZoomOut(lSmall.picture, lFactor, lSmallMin, aNets, lKnown, aRules), lSmall.scale),
               aRules.sameFace);
    }
    // Still nothing: small faces, in tiles that bring the smallest allowed face to reliableFaceAtInput.
    if (lFaces.empty())
        lFaces = SearchTiles(aPicture, lFirst, aMinSide, KeepAtLeast(lUpright, aMinSide * aRules.tiles.hintShare),
                             aNets, aRules);
    // Still nothing: the SSD looks at the upright canvas itself, as large as its input allows (some faces,
    // grey ones most, that it misses at first it finds there while the tiny detector sees nothing), then at
    // the picture in every orientation at a third of its input (a face that fills a turned picture).
    if (lFaces.empty())
        lFaces = lOnCanvas(aRules.canvases[0]);
    if (lFaces.empty())
        lFaces = ScaledBy(LastMosaicLook(lSmall.picture, lSmallMin, aNets, aRules), lSmall.scale);
    if (lFaces.empty())
        lFaces =
            ScaledBy(FittingFinds(lSmall.picture, aRules.lastMosaicCanvas, lSmallMin, aNets, aRules), lSmall.scale);
    lFaces = Finished(std::move(lFaces), aPicture);
    const size_t lChecked = std::min(aMaxChecked, lFaces.size());
    const std::vector<Detection> lFound(lFaces.begin(), lFaces.begin() + static_cast<std::ptrdiff_t>(lChecked));
    for (size_t i = 0; i < lChecked; ++i)
        lFaces[i] = CheckOrientation(aPicture, lFound[i], aNets, aRules);
    FollowTurnedPicture(
        lFound, lFaces,
        [&](int32_t aOrient) {
            return ScaledBy(lFullSmall({WholeOf(lSmall.picture), aOrient}), lSmall.scale);
        },
        aRules);
    OrderByProminence(lFaces);
    return lFaces;
}

std::vector<Detection> SearchOrientations(const cv::Mat &aPicture, const std::vector<int32_t> &aOrients,
                                          double aMinSide, int aMaxSide, const Detector &aDetect,
                                          const SearchRules &aRules)
{
    std::vector<Detection> lFaces;
    for (const int32_t lOrient : aOrients) {
        std::vector<Detection> lFound =
            KeepAtLeast(DetectInView(aPicture, {WholeOf(aPicture), lOrient}, aMaxSide, aDetect), aMinSide);
        if (lOrient != aOrients.front())
            std::erase_if(lFound, [&](const Detection &aFace) { return aFace.score < aRules.turnedMinScore; });
        AddNew(lFaces, lFound, aRules.sameFace, ClearlyHigher(aRules.orientTieMargin));
    }
    return lFaces;
}

std::vector<Detection> DetectWithZoomOut(const cv::Mat &aPicture, int aMaxSide, const Detector &aSearch,
                                         const SearchRules &aRules)
{
    std::vector<Detection> lFaces = aSearch(aPicture);
    for (const double lFactor : aRules.canvases) {
        if (!lFaces.empty())
            break;
        lFaces = OnPicture(DetectInView(aPicture, {CanvasOf(aPicture, lFactor), FACE_ORIENT_0}, aMaxSide, aSearch),
                           aPicture.size(), aRules.minOnPicture);
    }
    return lFaces;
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

double MinFaceSide(int aWidth, int aHeight, int32_t aScale)
{
    return static_cast<double>(std::max(aWidth, aHeight)) / aScale;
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
