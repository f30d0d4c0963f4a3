#include "detect/OrientationCheck.h"

#include "landmarks/FaceRegion.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>

namespace quorvex::engine {
namespace {

size_t IndexOf(int32_t aOrient)
{
    return static_cast<size_t>(std::find(std::begin(kAllOrients), std::end(kAllOrients), aOrient) -
                               std::begin(kAllOrients)) %
           std::size(kAllOrients);
}

// The landmark network's points on a view, after the box a detector would draw around them scored
// 1 - UprightMisfit, all in picture coordinates: the points as boxes of no size, so that they map back as any
// find does.
std::vector<Detection> MarksOnView(const cv::Mat &aPicture, const View &aView, const SearchNets &aNets)
{
    const Detector lShape = [&aNets](const cv::Mat &aInput) {
        const Landmarks68 lMarks = aNets.marks(aInput);
        const cv::Rect lBox = RefineBox(lMarks, aInput.size());
        std::vector<Detection> lFinds{{static_cast<double>(lBox.x), static_cast<double>(lBox.y),
                                       static_cast<double>(lBox.br().x), static_cast<double>(lBox.br().y),
                                       1 - UprightMisfit(lMarks), FACE_ORIENT_0}};
        for (const cv::Point2d &lPoint : lMarks.points)
            lFinds.push_back({lPoint.x, lPoint.y, lPoint.x, lPoint.y, 1, FACE_ORIENT_0});
        return lFinds;
    };
    return DetectInView(aPicture, aView, aNets.marksSide, lShape);
}

using Looks = std::array<std::optional<ShapeLook>, std::size(kAllOrients)>;

// Each orientation's look that aLooks lacks.
void Complete(Looks &aLooks, const cv::Mat &aPicture, const Detection &aFace, const SearchNets &aNets,
              const CheckRules &aRules)
{
    for (size_t i = 0; i < aLooks.size(); ++i)
        if (!aLooks[i])
            aLooks[i] = LookAt(aPicture, aFace, kAllOrients[i], aNets, aRules);
}

// The orientation whose look beats each other one's by the margin; none when no orientation does.
std::optional<size_t> ClearWinner(const Looks &aLooks, const CheckRules &aRules)
{
    for (size_t i = 0; i < aLooks.size(); ++i) {
        bool lBeatsAll = true;
        for (size_t j = 0; j < aLooks.size(); ++j)
            lBeatsAll = lBeatsAll && (i == j || aLooks[i]->Unfit() + aRules.margin <= aLooks[j]->Unfit());
        if (lBeatsAll)
            return i;
    }
    return std::nullopt;
}

}  // namespace

ShapeLook LookAt(const cv::Mat &aPicture, const Detection &aFace, int32_t aOrient, const SearchNets &aNets,
                 const CheckRules &aRules)
{
    const cv::Rect lRegion = SurroundOf(aFace, aRules.surround);
    const double lSide = std::max(aFace.right - aFace.left, aFace.bottom - aFace.top);
    const int lStep = static_cast<int>(std::lround(aRules.shift * lSide));
    const std::vector<Detection> lHere = MarksOnView(aPicture, {lRegion, aOrient}, aNets);
    const std::vector<Detection> lThere = MarksOnView(aPicture, {lRegion + cv::Point(lStep, lStep), aOrient}, aNets);
    double lSum = 0;
    for (size_t k = 1; k < lHere.size(); ++k)
        lSum += std::pow(lHere[k].left - lThere[k].left, 2) + std::pow(lHere[k].top - lThere[k].top, 2);
    ShapeLook lLook{lHere[0], 1 - lHere[0].score, std::sqrt(lSum / static_cast<double>(lHere.size() - 1)) / lSide};
    lLook.face.orient = aOrient;
    return lLook;
}

Detection CheckOrientation(const cv::Mat &aPicture, const Detection &aFace, const SearchNets &aNets,
                           const SearchRules &aRules)
{
    const CheckRules &lRules = aRules.check;
    const size_t lFound = IndexOf(aFace.orient);
    Looks lLooks;
    lLooks[lFound] = LookAt(aPicture, aFace, aFace.orient, aNets, lRules);
    if (lLooks[lFound]->Unfit() <= lRules.settled)
        return aFace;
    Complete(lLooks, aPicture, aFace, aNets, lRules);
    const std::optional<size_t> lWinner = ClearWinner(lLooks, lRules);
    return !lWinner || *lWinner == lFound ? aFace : lLooks[*lWinner]->face;
}

bool OrientationConfirmed(const cv::Mat &aPicture, const Detection &aFace, const SearchNets &aNets,
                          const CheckRules &aRules)
{
    Looks lLooks;
    Complete(lLooks, aPicture, aFace, aNets, aRules);
    return ClearWinner(lLooks, aRules) == IndexOf(aFace.orient);
}

}  // namespace quorvex::engine
