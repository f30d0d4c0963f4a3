#include "detect/OrientationCheck.h"

#include <algorithm>
#include <array>
#include <cmath>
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

// The landmark network's evidence for each orientation: the log of its misfit there, negated and weighted
// (CheckRules::shapeWeight), so that it adds to the detectors' score logits. A misfit under kMisfitFloor
// counts as the floor: a near-perfect fit in one view should not outvote both detectors on its own.
constexpr double kMisfitFloor = 0.02;

std::array<double, std::size(kAllOrients)> ShapeVotes(const std::array<double, std::size(kAllOrients)> &aMisfit,
                                                      const CheckRules &aRules)
{
    std::array<double, std::size(kAllOrients)> lVotes{};
    for (size_t i = 0; i < lVotes.size(); ++i)
        lVotes[i] = -aRules.shapeWeight * std::log(std::max(aMisfit[i], kMisfitFloor));
    return lVotes;
}

// The orientation whose measure is the least, at most aRatio times each other's, if any.
std::optional<size_t> ClearlyLeast(const std::array<double, std::size(kAllOrients)> &aMeasure, double aRatio)
{
    const size_t lBest = static_cast<size_t>(std::min_element(aMeasure.begin(), aMeasure.end()) - aMeasure.begin());
    for (size_t i = 0; i < aMeasure.size(); ++i)
        if (i != lBest && aMeasure[lBest] > aRatio * aMeasure[i])
            return std::nullopt;
    return lBest;
}

// The orientation the misfits settle (CheckRules::maxMisfit, shapeRatio), if any.
std::optional<size_t> SettledByFit(const std::array<double, std::size(kAllOrients)> &aMisfit, const CheckRules &aRules)
{
    const std::optional<size_t> lBest = ClearlyLeast(aMisfit, aRules.shapeRatio);
    return lBest && aMisfit[*lBest] <= aRules.maxMisfit ? lBest : std::nullopt;
}

// The orientation the landmark network's mirror test settles (CheckRules::mirrorKeep, mirrorRatio,
// mirrorMaxGap), if any:
// aPrior where its gap is small enough, without measuring the others.
std::optional<size_t> MirrorOrientation(const cv::Mat &aPicture, const Detection &aFace, size_t aPrior,
                                        const SearchNets &aNets, const CheckRules &aRules)
{
    const cv::Rect lRegion = SurroundOf(aFace, aRules.shapeSurround);
    auto lGapIn = [&](size_t i) {
        return aNets.mirrorGap(RenderView(aPicture, {lRegion, kAllOrients[i]}, aNets.misfitSide));
    };
    std::array<double, std::size(kAllOrients)> lGap{};
    lGap[aPrior] = lGapIn(aPrior);
    if (lGap[aPrior] <= aRules.mirrorKeep)
        return aPrior;
    for (size_t i = 0; i < lGap.size(); ++i)
        if (i != aPrior)
            lGap[i] = lGapIn(i);
    const std::optional<size_t> lBest = ClearlyLeast(lGap, aRules.mirrorRatio);
    return lBest && lGap[*lBest] <= aRules.mirrorMaxGap ? lBest : std::nullopt;
}

}  // namespace

Detection CheckOrientation(const cv::Mat &aPicture, const Detection &aFace, const SearchNets &aNets,
                           const SearchRules &aRules)
{
    const CheckRules &lRules = aRules.check;
    const size_t lPrior = IndexOf(aFace.orient);
    if (const std::optional<size_t> lMirrored = MirrorOrientation(aPicture, aFace, lPrior, aNets, lRules)) {
        Detection lFace = aFace;
        lFace.orient = kAllOrients[*lMirrored];
        return lFace;
    }
    const Evidence lCheap = CheapEvidence(aPicture, aFace, aNets, lRules);
    if (!Unsettled(aFace, lCheap, lPrior, aRules))
        return aFace;
    // The three networks vote: both detectors' score logits and the landmark network's fit added. The landmark
    // network votes only where its best fit is a fit (maxMisfit); elsewhere its misfits say nothing (a face of a
    // demo photo cropped: 0.24 at 90° against 0.44-0.74, which alone turned it) and the two detectors decide
    // by the margin as before.
    const Evidence lFull = FullEvidence(aPicture, aFace, aNets, lRules);
    const auto lMisfit = MisfitAround(aPicture, aFace, aNets, lRules);
    const bool lShapeVotes = *std::min_element(lMisfit.begin(), lMisfit.end()) <= lRules.maxMisfit;
    const auto lShape = lShapeVotes ? ShapeVotes(lMisfit, lRules) : std::array<double, std::size(kAllOrients)>{};
    const double lMargin = lShapeVotes ? lRules.voteMargin : lRules.margin;
    auto lVote = [&](size_t i) { return Combined(lCheap, lFull, i, lRules) + lShape[i]; };
    size_t lBest = lPrior;
    for (size_t i = 0; i < std::size(kAllOrients); ++i)
        if (i != lPrior && std::max(lCheap.score[i], lFull.score[i]) >= lRules.minScore &&
            lVote(i) >= lVote(lPrior) + lMargin && (lBest == lPrior || lVote(i) > lVote(lBest)))
            lBest = i;
    if (lBest != lPrior) {
        Detection lTurned = lFull.score[lBest] > 0 ? lFull.face[lBest] : aFace;
        lTurned.orient = kAllOrients[lBest];
        return lTurned;
    }
    // No vote turns it: the landmark network's fit alone does, where it is clear and its orientation has at
    // least the found one's evidence in the vote (a clear fit in a turn against both detectors' clear
    // preference for the found orientation is the fit's mistake: an upright ID photo, misfit 0.09 at 90°).
    Detection lFitting = aFace;
    if (const std::optional<size_t> lFit = SettledByFit(lMisfit, lRules); lFit && lVote(*lFit) >= lVote(lPrior))
        lFitting.orient = kAllOrients[*lFit];
    return lFitting;
}

std::optional<int32_t> FittingOrientation(const cv::Mat &aPicture, const Detection &aFace, const SearchNets &aNets,
                                          const CheckRules &aRules)
{
    const std::optional<size_t> lFit = SettledByFit(MisfitAround(aPicture, aFace, aNets, aRules), aRules);
    return lFit ? std::optional<int32_t>(kAllOrients[*lFit]) : std::nullopt;
}

bool MirrorConfirmed(const cv::Mat &aPicture, const Detection &aFace, const SearchNets &aNets, const CheckRules &aRules)
{
    const size_t lFound = IndexOf(aFace.orient);
    return MirrorOrientation(aPicture, aFace, lFound, aNets, aRules) == lFound;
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
