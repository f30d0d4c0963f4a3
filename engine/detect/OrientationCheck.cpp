#include "detect/OrientationCheck.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace quorvex::engine {
namespace {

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

// An orientation's score logit from one detector, a score below the floor counting as the floor.
double FloorLogit(const Evidence &aE, size_t i, const CheckRules &aRules)
{
    return Logit(std::max(aE.score[i], aRules.floorScore));
}

// The evidence for orientation i: the two detectors' score logits added.
double Combined(const Evidence &aCheap, const Evidence &aFull, size_t i, const CheckRules &aRules)
{
    return FloorLogit(aCheap, i, aRules) + FloorLogit(aFull, i, aRules);
}

// True when the cheap detector leaves aPrior in doubt: another orientation's score logit comes within
// aDoubt of it.
bool Doubts(const Evidence &aCheap, size_t aPrior, double aDoubt, const CheckRules &aRules)
{
    const double lPrior = FloorLogit(aCheap, aPrior, aRules);
    for (size_t i = 0; i < std::size(kAllOrients); ++i)
        if (i != aPrior && FloorLogit(aCheap, i, aRules) >= lPrior - aDoubt)
            return true;
    return false;
}

// True for a box much wider than tall across the face's orientation (CheckRules::wideFace).
bool Wide(const Detection &aFace, const CheckRules &aRules)
{
    const double lW = aFace.right - aFace.left, lH = aFace.bottom - aFace.top;
    const bool lSideways = aFace.orient == FACE_ORIENT_90 || aFace.orient == FACE_ORIENT_270;
    return (lSideways ? lH : lW) > aRules.wideFace * (lSideways ? lW : lH);
}

// True when the cheap detector's evidence does not settle aFace's orientation (doubt, wideFace and weakDoubt).
bool Unsettled(const Detection &aFace, const Evidence &aCheap, size_t aPrior, const SearchRules &aRules)
{
    const double lDoubt = aFace.score < aRules.turnedMinScore ? aRules.check.weakDoubt : aRules.check.doubt;
    return Wide(aFace, aRules.check) || Doubts(aCheap, aPrior, lDoubt, aRules.check);
}

size_t IndexOf(int32_t aOrient)
{
    return static_cast<size_t>(std::find(std::begin(kAllOrients), std::end(kAllOrients), aOrient) -
                               std::begin(kAllOrients)) %
           std::size(kAllOrients);
}

// The face's surroundings in the four orientations, as the detector aDetect at aSide sees them.
Evidence EvidenceAround(const cv::Mat &aPicture, const Detection &aFace, int aSide, const Detector &aDetect,
                        const CheckRules &aRules)
{
    const std::vector<View> lViews = AllTurns(SurroundOf(aFace, aRules.surround));
    return EvidenceFor(aFace, DetectInMosaic(aPicture, lViews, aSide, aDetect));
}

Evidence CheapEvidence(const cv::Mat &aPicture, const Detection &aFace, const SearchNets &aNets,
                       const CheckRules &aRules)
{
    return EvidenceAround(
        aPicture, aFace, aRules.side, [&](const cv::Mat &aInput) { return aNets.check(aInput, aRules.floorScore); },
        aRules);
}

Evidence FullEvidence(const cv::Mat &aPicture, const Detection &aFace, const SearchNets &aNets,
                      const CheckRules &aRules)
{
    return EvidenceAround(aPicture, aFace, aNets.fullSide, aNets.full, aRules);
}

// Whether orientation i wins over aOther: one detector scores it at least minScore, and the two together beat
// aOther's evidence by the margin.
bool Beats(const Evidence &aCheap, const Evidence &aFull, size_t i, size_t aOther, const CheckRules &aRules)
{
    return std::max(aCheap.score[i], aFull.score[i]) >= aRules.minScore &&
           Combined(aCheap, aFull, i, aRules) >= Combined(aCheap, aFull, aOther, aRules) + aRules.margin;
}

// The landmark network's misfit (UprightMisfit) of the face's surroundings, shapeSurround times its side, seen
// in each orientation.
std::array<double, std::size(kAllOrients)> MisfitAround(const cv::Mat &aPicture, const Detection &aFace,
                                                        const SearchNets &aNets, const CheckRules &aRules)
{
    std::array<double, std::size(kAllOrients)> lMisfit{};
    const cv::Rect lRegion = SurroundOf(aFace, aRules.shapeSurround);
    for (size_t i = 0; i < lMisfit.size(); ++i)
        lMisfit[i] = aNets.misfit(RenderView(aPicture, {lRegion, kAllOrients[i]}, aNets.misfitSide));
    return lMisfit;
}

}  // namespace

Detection CheckOrientation(const cv::Mat &aPicture, const Detection &aFace, const SearchNets &aNets,
                           const SearchRules &aRules)
{
    const CheckRules &lRules = aRules.check;
    const size_t lPrior = IndexOf(aFace.orient);
    const Evidence lCheap = CheapEvidence(aPicture, aFace, aNets, lRules);
    if (!Unsettled(aFace, lCheap, lPrior, aRules))
        return aFace;
    const Evidence lFull = FullEvidence(aPicture, aFace, aNets, lRules);
    size_t lBest = lPrior;
    for (size_t i = 0; i < std::size(kAllOrients); ++i)
        if (i != lPrior && Beats(lCheap, lFull, i, lPrior, lRules) &&
            (lBest == lPrior || Combined(lCheap, lFull, i, lRules) > Combined(lCheap, lFull, lBest, lRules)))
            lBest = i;
    if (lBest != lPrior) {
        Detection lTurned = lFull.score[lBest] > 0 ? lFull.face[lBest] : aFace;
        lTurned.orient = kAllOrients[lBest];
        return lTurned;
    }
    // Neither detector settles it: the landmark network's fit does, where it is clear.
    Detection lFitting = aFace;
    lFitting.orient = FittingOrientation(aPicture, aFace, aNets, lRules).value_or(aFace.orient);
    return lFitting;
}

std::optional<int32_t> FittingOrientation(const cv::Mat &aPicture, const Detection &aFace, const SearchNets &aNets,
                                          const CheckRules &aRules)
{
    const auto lMisfit = MisfitAround(aPicture, aFace, aNets, aRules);
    const size_t lBest = static_cast<size_t>(std::min_element(lMisfit.begin(), lMisfit.end()) - lMisfit.begin());
    if (lMisfit[lBest] > aRules.maxMisfit)
        return std::nullopt;
    for (size_t i = 0; i < lMisfit.size(); ++i)
        if (i != lBest && lMisfit[lBest] > aRules.shapeRatio * lMisfit[i])
            return std::nullopt;
    return kAllOrients[lBest];
}

bool OrientationConfirmed(const cv::Mat &aPicture, const Detection &aFace, const SearchNets &aNets,
                          const CheckRules &aRules)
{
    const size_t lFound = IndexOf(aFace.orient);
    const Evidence lCheap = CheapEvidence(aPicture, aFace, aNets, aRules);
    const Evidence lFull = FullEvidence(aPicture, aFace, aNets, aRules);
    for (size_t i = 0; i < std::size(kAllOrients); ++i)
        if (i != lFound && !Beats(lCheap, lFull, lFound, i, aRules))
            return false;
    return true;
}

}  // namespace quorvex::engine
