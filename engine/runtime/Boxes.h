// Box arithmetic shared by the detector networks, the face search, the tracker and the attribute smoother:
// one overlap measure and one rule for which face of a call continues which face of the last.
#pragma once

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvex::engine {

// A box by its edges; right and bottom are exclusive.
struct BoxEdges {
    double left = 0, top = 0, right = 0, bottom = 0;
};

inline BoxEdges EdgesOf(const cv::Rect &aBox)
{
    return {static_cast<double>(aBox.x), static_cast<double>(aBox.y), static_cast<double>(aBox.x) + aBox.width,
            static_cast<double>(aBox.y) + aBox.height};
}

// Intersection over union of two boxes with fields left, top, right, bottom (Detection, IMG_RECT, BoxEdges).
// 0 when the union has no area, so that two empty boxes never count as the same face.
template <typename TBox> double Iou(const TBox &aA, const TBox &aB)
{
    const double lW = std::max(0.0, std::min<double>(aA.right, aB.right) - std::max<double>(aA.left, aB.left));
    const double lH = std::max(0.0, std::min<double>(aA.bottom, aB.bottom) - std::max<double>(aA.top, aB.top));
    const double lInter = lW * lH;
    const double lUnion = (static_cast<double>(aA.right) - aA.left) * (static_cast<double>(aA.bottom) - aA.top) +
                          (static_cast<double>(aB.right) - aB.left) * (static_cast<double>(aB.bottom) - aB.top) -
                          lInter;
    return lUnion > 0 ? lInter / lUnion : 0;
}

inline double Iou(const cv::Rect &aA, const cv::Rect &aB)
{
    return Iou(EdgesOf(aA), EdgesOf(aB));
}

constexpr size_t kUnmatched = SIZE_MAX;

// Which earlier box each current box continues. Every pair whose IoU is at least aMinIou is a candidate;
// candidates are taken in order of falling IoU (on a tie, the current box listed first, then the earlier box
// listed first), each box joining at most one pair. So the pair that overlaps most is never broken up by a weaker
// claim, and neither the order of the faces nor their scores decide. Returns, per current box, the index of
// its earlier box or kUnmatched.
template <typename TBox>
std::vector<size_t> AssociateBoxes(const std::vector<TBox> &aEarlier, const std::vector<TBox> &aCurrent, double aMinIou)
{
    struct Candidate {
        double iou;
        size_t current;
        size_t earlier;
    };
    std::vector<Candidate> lCandidates;
    for (size_t c = 0; c < aCurrent.size(); ++c)
        for (size_t e = 0; e < aEarlier.size(); ++e)
            if (const double lIou = Iou(aCurrent[c], aEarlier[e]); lIou >= aMinIou)
                lCandidates.push_back({lIou, c, e});
    std::stable_sort(lCandidates.begin(), lCandidates.end(),
                     [](const Candidate &aA, const Candidate &aB) { return aA.iou > aB.iou; });
    std::vector<size_t> lEarlierOf(aCurrent.size(), kUnmatched);
    std::vector<bool> lTaken(aEarlier.size(), false);
    for (const Candidate &lCandidate : lCandidates) {
        if (lEarlierOf[lCandidate.current] == kUnmatched && !lTaken[lCandidate.earlier]) {
            lEarlierOf[lCandidate.current] = lCandidate.earlier;
            lTaken[lCandidate.earlier] = true;
        }
    }
    return lEarlierOf;
}

}  // namespace quorvex::engine
